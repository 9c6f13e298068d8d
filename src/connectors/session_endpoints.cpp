/*
 * Answers what a session's helper commands ask: headers for a connector server, a decision before
 * a connection's tool call, and AWS credentials. Each request looks its run up afresh, and the two
 * connector ones then parse that server's grant from the run's entries. Headers go from grant to
 * renewal, expiry check and secret filling; a renewed grant is stored back in the run, so later
 * requests of both kinds see it. The hook turns a policy into allow, deny or no decision, and goes
 * on to the person when the policy asks. Hooks are taken by reference throughout, so they must
 * outlive every request still waiting.
 */
#include "connectors/session_endpoints.hpp"

#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/env.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/handed_connector.hpp"
#include "helper/hook_answer.hpp"
#include "runner/live_mcp.hpp"
#include "runner/run_control.hpp"
#include "secrets/connection_secrets.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

namespace {

// Two minutes: with this margin a token with 90000 ms left is renewed, and one with 130000 ms left
// is used as it is.
constexpr std::int64_t kDefaultFreshMarginMs = 120000;
constexpr std::int64_t kLateTokenMs = 5000;
constexpr std::string_view kRunEnded = "This session run has ended.";

// The pointer leads into the object itself, so it holds only while that object lives and the
// member is unchanged. A member that is missing or isn't a string gives null.
const std::string* text_at(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// An empty string counts as missing, so sentences built from the result never have a gap where a
// name belongs.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const std::string* text = text_at(object, key);
  return text != nullptr && !text->empty() ? *text : std::string(fallback);
}

// expires - now, held at the ends of the range instead of wrapping.
std::int64_t millis_left(std::int64_t expires, std::int64_t now) {
  std::int64_t left = 0;
  // An expiry at the very bottom of the range minus a positive clock would wrap to a huge positive
  // number and make a dead token look fresh; here it becomes the minimum, so it still counts as
  // long run out.
  if (__builtin_sub_overflow(expires, now, &left))
    return expires < now ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return left;
}

// The run's grant for a server: its connector entry, when it reads as one.
std::optional<HandedConnector> run_grant(SessionRun& run, const std::string& server) {
  // Parsed anew at each call, so a grant that was stored or removed meanwhile is noticed by the
  // next request. The caller gets its own value and may move from it.
  auto entry = find_session_connector(run, server);
  if (!entry) return std::nullopt;
  return parse_handed_connector(*entry);
}

Json grant_headers(const HandedConnector& grant) {
  Json out = Json::object();
  for (const auto& [name, value] : grant.headers) {
    // JSON keys are case-sensitive, so a handed "authorization" would stand beside the
    // "Authorization" set below and the server would get two. With an access token the handed one
    // gives way; without a token it is kept.
    if (grant.access_token && equals_ascii_ci(name, "authorization")) continue;
    out[name] = value;
  }
  if (grant.access_token) out["Authorization"] = "Bearer " + *grant.access_token;
  return out;
}

Json headers_answer(Json headers) {
  Json out = Json::object();
  out["headers"] = std::move(headers);
  return out;
}

// The grant made from the screen's answer to "connector_token".
Json refreshed_grant_json(const std::string& server, const HandedConnector& current, const Json& answer) {
  Json out = Json::object();
  out["server"] = server;
  // The resource, token and expiry come from the answer, while the server, space and connection id
  // stay those of the current grant: an answer can renew a grant but not turn it into another
  // connection's. Members the answer lacks are passed on as null for the parser to judge.
  out["resource"] = json_member_or_null(answer, "resource");
  out["accessToken"] = json_member_or_null(answer, "accessToken");
  out["expiresAt"] = json_member_or_null(answer, "expiresAt");
  out["space"] = current.space;
  out["spaceName"] = current.space_name;
  if (current.service == "connection") {
    out["kind"] = "connection";
    out["connection"] = current.connection;
    const Json* headers = json_member(answer, "headers");
    // The old headers aren't carried over: an answer without headers leaves the connection with
    // none but the token's.
    out["headers"] = headers != nullptr ? *headers : Json::object();
  }
  return out;
}

// Sends the call log record of an asked call to the session's screen; the
// answer and any failure are of no interest, and nobody waits for it.
void record_connection_call(const std::shared_ptr<SessionRun>& run, const std::string& server,
                            const std::string& tool, const std::string& connection, std::string_view decision,
                            std::uint64_t limit_ms) {
  Json record = Json::object();
  record["server"] = server;
  record["tool"] = tool;
  record["connection"] = connection;
  record["decision"] = std::string(decision);
  auto send = [run, record = std::move(record), limit_ms]() -> Task<void> {
    (void)co_await ask_person_and_wait(run, "connection_log", record, limit_ms);
  };
  // The lambda is handed over uncalled, so co_spawn keeps it, with the run and record it captured,
  // alive until the coroutine ends. Calling it here would leave the coroutine using captures of a
  // local that is gone.
  boost::asio::co_spawn(run->executor(), std::move(send), boost::asio::detached);
}

Json allow(std::string_view reason) { return hook_answer("allow", reason); }
Json deny(std::string_view reason) { return hook_answer("deny", reason); }

struct HookCall {
  std::shared_ptr<SessionRun> run;
  std::string tool;  // the full name
  std::string server;
  std::string part;  // the tool's own name on its server
  HandedConnector grant;
  Json input;
};

// The policy asks each time: the person decides, unless they already
// allowed this tool for the rest of the session.
Task<Json> ask_the_person(const SessionEndpointHooks& hooks, HookCall call, Json policy) {
  // Taking the call by reference is sound because it is a by-value parameter and lives in this
  // coroutine's frame across the waits.
  auto log = [&](std::string_view decision) {
    record_connection_call(call.run, call.server, call.part, call.grant.connection, decision, hooks.limits.log);
  };
  // Looked up before anything is shown, so one "always" spares the later questions. Such calls are
  // still logged, with the same word as a fresh yes.
  if (session_tool_allowed(*call.run, call.tool)) {
    log("asked-allowed");
    co_return allow("The person allowed this tool for the rest of this session.");
  }
  const std::string name = text_or(policy, "space", "the team");
  const std::string label = text_or(policy, "label", call.server);
  const Json* read = json_member(policy, "read");
  // Only a boolean true is shown as a read; a missing or odd value is shown as a write, so the
  // person is warned too much rather than too little.
  const std::string access = read != nullptr && read->is_boolean() && read->get<bool>() ? "a read" : "a write";

  Json approval = Json::object();
  approval["tool"] = fmt::format("{} · {}", label, call.part);
  approval["toolName"] = call.tool;
  approval["input"] = call.input.is_null() ? Json::object() : call.input;
  approval["description"] = fmt::format(
      "{}'s policy asks each time for this tool ({}) of its {} connection. The agent uses the connection's "
      "credential through Pelorcast; it never sees it.",
      name, access, label);
  Json suggestion = Json::object();
  suggestion["type"] = "pelorcast";
  suggestion["always"] = "tool";
  approval["suggestions"] = Json::array({std::move(suggestion)});
  approval["alwaysLabel"] = "Allow it for the rest of this session";
  Json connection = Json::object();
  connection["id"] = call.grant.connection;
  connection["server"] = call.server;
  connection["space"] = name;
  approval["connection"] = std::move(connection);

  auto answer = co_await wait_for_session_approval(call.run, std::move(approval), hooks.limits.person);
  // No answer is a refusal: a timeout or a failed ask never lets the call through. The reason
  // tells the agent that nobody answered, unlike the refusal at the end, where the person
  // declined.
  if (!answer) {
    log("asked-denied");
    co_return deny(fmt::format("{}'s policy asks each time for {} · {}, and nobody answered ({}): this call wasn't made.",
                               name, label, call.part, answer.error().message));
  }
  if (*answer == "always" || *answer == "allow") {
    // Remembered under the full tool name, so allowing mcp__db__query for the session leaves
    // mcp__db__drop still asking.
    if (*answer == "always") allow_session_tool(*call.run, call.tool);
    log("asked-allowed");
    co_return allow("The person allowed this call.");
  }
  log("asked-denied");
  co_return deny(fmt::format("The person declined {} · {}: this call wasn't made.", label, call.part));
}

// The values of the secrets a connection's headers name, for the run's
// session.
Task<ConnectionSecretValues> ask_connection_secrets(const SessionEndpointHooks& hooks, SessionRun& run,
                                                    const HandedConnector& grant, std::vector<std::string> names) {
  // This holds a shared pointer across the wait below, so the resolver stays alive even if the
  // host swaps its own meanwhile. Both a null pointer and an empty function count as not ready.
  auto resolver = hooks.connection_secrets ? hooks.connection_secrets() : nullptr;
  if (!resolver || !*resolver) co_return std::unexpected(std::string(kSecretsStartingText));
  const std::optional<RunSessionInfo>& info = run.config().session;
  if (!info)
    co_return std::unexpected(
        std::string("Secrets can't be used in this session: Pelorcast doesn't know which space it belongs to."));
  ConnectionSecretsAsk ask;
  ask.session = SecretSessionContext{info->id, info->title, info->space, info->handed_over_by};
  ask.connection = grant.server;
  ask.url = grant.resource;
  ask.names = std::move(names);
  co_return co_await (*resolver)(std::move(ask));
}

// The headers with the secrets they name filled in; refused, the headers
// that name secrets are left out and the answer says why.
Task<Json> headers_with_secrets(const SessionEndpointHooks& hooks, SessionRun& run, const HandedConnector& grant,
                                Json headers) {
  std::vector<std::string> names;
  std::optional<std::string> failure;
  std::vector<std::string> naming;  // the headers that name secrets
  for (const auto& [name, value] : headers.items()) {
    // Header values must be strings here; get throws on anything else.
    auto found = find_secret_placeholders(value.get<std::string>());
    if (!found) {
      // A header whose placeholders can't be read is still listed, so it is dropped with the
      // others below. The loop goes on to find all such headers, but only the first failure is
      // reported.
      naming.push_back(name);
      if (!failure) failure = found.error().message;
      continue;
    }
    if (found->empty()) continue;
    naming.push_back(name);
    for (std::string& n : *found)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  if (naming.empty()) co_return headers_answer(std::move(headers));
  // One unreadable placeholder means that no secret is asked for at all; all headers naming
  // secrets are then dropped together.
  if (!failure) {
    ConnectionSecretValues values = co_await ask_connection_secrets(hooks, run, grant, std::move(names));
    if (values) {
      for (const std::string& name : naming) {
        auto filled = fill_secret_placeholders(headers[name].get<std::string>(), *values);
        if (filled) headers[name] = std::move(*filled);
        else headers.erase(name);
      }
      co_return headers_answer(std::move(headers));
    }
    failure = values.error();
  }
  // Headers that name no secret still go out beside the error, the bearer token among them.
  for (const std::string& name : naming) headers.erase(name);
  Json out = headers_answer(std::move(headers));
  out["error"] = *failure;
  co_return out;
}

}  // namespace

std::int64_t run_fresh_margin_ms(const std::optional<std::string>& setting) {
  if (!setting) return kDefaultFreshMarginMs;
  return parse_decimal<std::int64_t>(*setting).value_or(kDefaultFreshMarginMs);
}

Task<Answer> answer_connector_headers(const SessionEndpointHooks& hooks, std::string run_token, std::string server) {
  auto run = hooks.find_run ? hooks.find_run(run_token) : nullptr;
  if (!run) {
    Json body = Json::object();
    body["error"] = "no_run";
    body["headers"] = Json::object();
    co_return json_answer(404, std::move(body));
  }
  auto grant = run_grant(*run, server);
  // A server without a usable grant gets a plain 200 with no headers, unlike an unknown run, which
  // is a 404.
  if (!grant) co_return json_answer(200, headers_answer(Json::object()));

  const std::int64_t margin = run_fresh_margin_ms(read_env("PELORCAST_RUN_FRESH_MS"));
  const std::int64_t now = now_ms();
  const std::int64_t left = millis_left(grant->expires_at, now);
  if (left < margin) {
    Json args = Json::object();
    args["server"] = server;
    // With 90000 ms left the old token still works, so the wait is short; with 4000 ms left, or
    // none, there is little to fall back on and the longer limit applies. If the ask fails, the
    // old grant goes on to the expiry check below.
    const std::uint64_t limit = left > kLateTokenMs ? hooks.limits.token : hooks.limits.token_late;
    auto answer = co_await ask_person_and_wait(run, "connector_token", std::move(args), limit);
    if (answer) {
      auto fresh = parse_handed_connector(refreshed_grant_json(server, *grant, *answer));
      const Json* ended = json_member(*answer, "ended");
      // The fresh grant must be for the same resource, or a token meant for one address would be
      // sent to another. It is stored before it is moved from.
      if (fresh && fresh->resource == grant->resource) {
        store_session_connector(*run, handed_connector_json(*fresh));
        grant = std::move(fresh);
      } else if (ended != nullptr && ended->is_boolean() && ended->get<bool>()) {
        remove_session_connector(*run, server);
        co_return json_answer(200, headers_answer(Json::object()));
      }
    }
  }
  // A token expiring exactly now counts as run out; the request then goes without headers rather
  // than with a dead token.
  if (now >= grant->expires_at) co_return json_answer(200, headers_answer(Json::object()));
  Json headers = grant_headers(*grant);
  Json answer = co_await headers_with_secrets(hooks, *run, *grant, std::move(headers));
  co_return json_answer(200, std::move(answer));
}

Task<Json> answer_connector_hook(const SessionEndpointHooks& hooks, std::string run_token, std::string tool,
                                 Json input) {
  auto run = hooks.find_run ? hooks.find_run(run_token) : nullptr;
  if (!run) co_return deny("This call's session run has ended.");
  constexpr std::string_view kPrefix = "mcp__";
  // An empty object means no decision, so tools that aren't of an MCP server are left to Claude
  // Code's own permission rules.
  if (!tool.starts_with(kPrefix)) co_return Json::object();
  std::string_view rest = std::string_view(tool).substr(kPrefix.size());
  // Splits at the first double underscore after the prefix: mcp__db__list__all gives server "db"
  // and tool "list__all". A server name must therefore not contain a double underscore itself.
  const auto split = rest.find("__");
  if (split == std::string_view::npos) co_return Json::object();
  // Both parts are copied, because the view points into the tool string, which is moved away
  // further down.
  std::string server(rest.substr(0, split));
  std::string part(rest.substr(split + 2));

  auto grant = run_grant(*run, server);
  if (!grant || grant->service != "connection")
    co_return deny(fmt::format("{} isn't available to this session any more, so this call wasn't made.", server));
  const bool team = grant->connection.starts_with("tc_");

  Json args = Json::object();
  args["server"] = server;
  args["tool"] = part;
  args["connection"] = grant->connection;
  std::optional<Json> here;
  // The arguments are passed as a copy, since the ask below still needs them when no local
  // decision comes back.
  if (!team && hooks.decide_here) here = co_await hooks.decide_here(run, args);
  AskReply policy = std::unexpected(std::string());
  if (here) policy = std::move(*here);
  else policy = co_await ask_person_and_wait(run, "connection_check", std::move(args), hooks.limits.check);
  if (!policy) {
    // When the policy can't be had, a personal connection's call falls back to no decision, while
    // a team's is denied, as its rules could otherwise be passed by.
    if (!team) co_return Json::object();
    co_return deny(fmt::format("Pelorcast couldn't check {}'s policy for this call ({}), so it wasn't made.",
                               grant->space_name.empty() ? "the team" : grant->space_name, policy.error()));
  }
  // A policy without a decision is a denial, and so is any word other than "session", "allow" and
  // "ask".
  const std::string decision = text_or(*policy, "decision", "deny");
  if (decision == "session") co_return Json::object();
  if (decision == "allow")
    co_return allow(fmt::format("{}'s policy allows {} · {}.", text_or(*policy, "space", "The team"), server, part));
  if (decision != "ask") co_return deny(text_or(*policy, "message", "The connection's policy doesn't allow this call."));
  // The moves come last: the grant, server and tool part were needed for the answers above. From
  // here the call owns them, so they last through the person's wait.
  HookCall call{run, std::move(tool), std::move(server), std::move(part), std::move(*grant), std::move(input)};
  co_return co_await ask_the_person(hooks, std::move(call), std::move(*policy));
}

Task<Answer> answer_connector_aws(const SessionEndpointHooks& hooks, std::string run_token, std::string name) {
  auto run = hooks.find_run ? hooks.find_run(run_token) : nullptr;
  if (!run) co_return json_error_message_answer(404, "no_run", kRunEnded);
  // This refusal stands when no giver is set; otherwise the giver's result replaces it, refusal or
  // credentials.
  std::expected<AwsCredentials, std::string> credentials =
      std::unexpected(fmt::format("This session run has no AWS connection called {}.", name));
  if (hooks.give_aws) credentials = co_await hooks.give_aws(run, name);
  if (!credentials) co_return json_error_message_answer(403, "refused", credentials.error());
  Json body = Json::object();
  body["credentials"] = aws_credential_process_json(*credentials);
  co_return json_answer(200, std::move(body));
}

Json aws_credential_process_json(const AwsCredentials& credentials) {
  Json out = Json::object();
  out["Version"] = 1;
  out["AccessKeyId"] = credentials.access_key_id;
  out["SecretAccessKey"] = credentials.secret_access_key;
  // Left out rather than written as null when there is none, as with the expiry below.
  if (credentials.session_token) out["SessionToken"] = *credentials.session_token;
  if (credentials.expires_at_ms) {
    std::int64_t ms = *credentials.expires_at_ms;
    std::int64_t whole = ms / 1000 * 1000;  // down to the second, before 1970 too
    // Division rounds toward zero, so 1999 gives 1000 but -1500 gives -1000, which is later than
    // the real expiry; one second less gives -2000. The bound skips this at the bottom of the
    // range, where subtracting would overflow.
    if (whole > ms && whole >= std::numeric_limits<std::int64_t>::min() + 1000) whole -= 1000;
    std::string text = format_ms_as_utc_datetime(whole);
    // Turns an ending like "05.000Z" into "05Z"; the fraction is zero because the time was cut to
    // whole seconds.
    if (text.ends_with(".000Z")) text.replace(text.size() - 5, 5, "Z");
    out["Expiration"] = std::move(text);
  }
  return out;
}

}  // namespace ax
