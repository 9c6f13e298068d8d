// The host side of the helper commands a session's `claude` runs: the MCP
// headers of one connector server of the run (its bearer token renewed
// through the person's screen when it is about to run out), the PreToolUse
// decision for a connection's tool call (the connection's policy from the
// screen, and the person when the policy asks), and the short-lived AWS
// credentials of one AWS connection of the run.
//
// A run is found by what the helper command sends as its `run` (the run's
// reference, sessions/run_mcp.hpp); its connector grants are the run's
// connector entries (runner/live_mcp.hpp), JSON objects in the handed
// connector form (server, kind, resource, headers, accessToken, expiresAt,
// space, spaceName, connection). Tokens stay in those entries, in memory.
//
// Every failure of the screen is absorbed: the headers go on with the grant
// there is, the hook denies a team connection's call it could not check
// and leaves a personal one to Claude Code, AWS refusals come back as text.
//
// Thread safety: any number of calls at once; the run's entries and its
// allowed tools are each changed under their own lock, never across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/connection_secrets.hpp"
#include "common/json.hpp"
#include "connectors/aws_credentials.hpp"
#include "runner/session_run.hpp"

namespace ax {

// The run a helper's `run` names, or null when no live run has it.
using RunByToken = std::function<std::shared_ptr<SessionRun>(const std::string& run)>;

// The credentials of the run's AWS connection of that name, or the
// sentence of the refusal.
using AwsCredentialGiver =
    std::function<Task<std::expected<AwsCredentials, std::string>>(std::shared_ptr<SessionRun> run, std::string name)>;

// The policy of a call on the person's own connection decided on this
// computer, when the run's asks would reach this same host (its session is
// one this host keeps, on this computer): the answer the ask
// "connection_check" gets there; none: the run asks.
using CallDecider = std::function<Task<std::optional<Json>>(std::shared_ptr<SessionRun> run, Json args)>;

// How long each ask waits, in milliseconds.
struct EndpointLimits {
  std::uint64_t token = 3000;        // a new token while the old one has more than 5 s left
  std::uint64_t token_late = 8000;   // a new token at the last moment or after it ran out
  std::uint64_t check = 15000;       // the connection's policy for a call
  std::uint64_t log = 10000;         // the call log record of an asked call
  std::uint64_t person = 840000;     // the person's answer when the policy asks
};

struct SessionEndpointHooks {
  RunByToken find_run;
  // The host's connection-secrets callback, asked at each use; null while
  // the secrets are not ready.
  std::function<std::shared_ptr<const ConnectionSecretsResolver>()> connection_secrets;
  // None: no run has AWS connections ("This session run has no AWS
  // connection called ...").
  AwsCredentialGiver give_aws;
  // None: every call asks.
  CallDecider decide_here;
  EndpointLimits limits;
};

// The renewal margin of session tokens from the text of
// PELORCAST_RUN_FRESH_MS: a decimal integer with an optional sign; unset,
// empty, a lone sign, anything else or out of range gives 120000.
std::int64_t run_fresh_margin_ms(const std::optional<std::string>& setting);

// POST /api/connector/headers {"run","server"}: 200 {"headers":{...}}, or
// 404 {"error":"no_run","headers":{}}. Header values of a connection that
// name secrets ({{secret:NAME}}) are filled through the connection-secrets
// callback for the run's session; when it refuses, those headers are left
// out and "error" carries its sentence.
Task<Answer> answer_connector_headers(const SessionEndpointHooks& hooks, std::string run_token, std::string server);

// POST /api/connector/hook {"run","tool","input"}: {} (no decision) or the
// PreToolUse decision object. A call on the person's own connection is
// decided through `decide_here` when it can; a team connection's is always
// asked.
Task<Json> answer_connector_hook(const SessionEndpointHooks& hooks, std::string run_token, std::string tool,
                                 Json input);

// POST /api/connector/aws {"run","server"}: 200 {"credentials":{...}},
// 403 {"error":"refused","message":...} or 404 {"error":"no_run",...}.
Task<Answer> answer_connector_aws(const SessionEndpointHooks& hooks, std::string run_token, std::string name);

// The credential process's output: {"Version":1,"AccessKeyId",
// "SecretAccessKey"} with "SessionToken" and "Expiration" (whole seconds,
// "...T..:..:..Z") when there are.
Json aws_credential_process_json(const AwsCredentials& credentials);

}  // namespace ax
