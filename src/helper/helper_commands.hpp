// The commands that `claude` runs while a session's run goes on, and that
// carry one request to the running host and its answer back:
//
//   aws-creds    the credential process of the run's AWS profiles
//   conn-hook    the PreToolUse hook that checks a call against the
//                policy of the run's connections (input on standard input)
//   mcp-headers  the headers helper of an MCP server whose headers come
//                from a connector or from the secret vault
//
// Both ax-host and the small ax-host-helper program (helper_main.cpp) run
// them; the run's configuration names the helper program, whose start costs
// a fraction of the host program's.
//
// Each finds the host through runtime.json (`port`) and host.json (`token`)
// of the data folder (the command-line argument, else PELORCAST_DATA_DIR,
// else the current folder), POSTs one JSON body to 127.0.0.1 with the token
// as bearer, and prints one compact JSON text without a line break. The
// token goes only to a listener of this user. The run the command names is
// the run's reference: its command line is readable by every user of the
// computer, and the reference means something to the host only beside the
// token of host.json. conn-hook passes on only an answer that carries a
// verdict (`hookSpecificOutput`); for anything else, a failure of its own
// included, it prints a deny verdict, so that no call is made unchecked.
//
// Each call is one pass on its own; nothing is cached.
//
// Thread safety: free functions; each command blocks its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

// What the arguments after `aws-creds` say. The data folder is the first
// argument unless it is missing or begins with "--"; the run and the
// connection follow the first "--run" and the first "--connection"
// anywhere in the list (empty when missing or last).
struct AwsCredsArgs {
  std::string data_dir;
  std::string run;
  std::string connection;
};
AwsCredsArgs parse_aws_creds_args(const std::vector<std::string>& args);

// The host as the data folder names it.
struct HostAddress {
  std::uint64_t port = 0;
  std::string token;
};
enum class HostMissing { not_running, not_set_up };

// runtime.json must be an object with a non-negative integer `port`
// (else not_running), host.json an object with a string `token` (else
// not_set_up). An empty folder means the current one.
std::expected<HostAddress, HostMissing> find_host(const std::string& data_dir);

// POSTs `body` to the route and reads the answer body as JSON, whatever the
// HTTP status. nullopt for no answer: a port no listener of this user
// holds, a transport failure, the time limit, a body that is not JSON.
std::optional<Json> ask_host(const HostAddress& host, std::string_view route, const Json& body,
                             std::chrono::milliseconds limit);

// Whether `word` is one of the three commands.
bool is_helper_command(std::string_view word);

// Runs the command `word` with the arguments after it; its exit status
// (aws-creds 0 or 1; conn-hook and mcp-headers always 0). Writes the answer
// to standard output and aws-creds' message to standard error. A word that
// is not a command gives 2 and writes nothing.
int run_helper_command(std::string_view word, const std::vector<std::string>& args);

}  // namespace ax
