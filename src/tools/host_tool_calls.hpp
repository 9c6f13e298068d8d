// The calls of the host's own tools (`tools/call` of the MCP server
// `pcst`) for a running session. Most tools need the person rather than
// this machine: they ask the screens that follow the session's run
// (`ask_person_and_wait`) and word the answer for the model. Checks of the
// arguments come first, in order, before anything is asked.
//
// Every failure is a tool result with "isError" (tool_text_result); a
// call never fails otherwise. Page tools are in page_tools.cpp.
//
// Thread safety: a call runs as one coroutine of the endpoint's request
// task; calls of one session may run at once (each ask has its own id).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

class SessionRun;

// A tool's result, or a bare error text the endpoint turns into a failure
// result.
using ToolOutcome = std::expected<Json, std::string>;

// What the tools read of the host.
struct HostToolServices {
  std::filesystem::path data_dir;
  std::function<std::uint16_t()> host_port;
  // A sentence about this machine's Claude Code, or none.
  std::function<Task<std::optional<std::string>>()> claude_code_text;
  // This machine's listening TCP ports: [{port, process?}, ...].
  std::function<Task<Json>()> listening_ports;
  // When set, no ask waits longer than this (VQ_TOOL_ASK_MS).
  std::optional<std::uint64_t> ask_limit_cap_ms;
  // secret_http, secret_run and aws_run, given these services, the tool's
  // name, the arguments unchanged, the run and the computer's name; none:
  // those tools answer that they cannot run here yet.
  std::function<Task<Json>(const HostToolServices& services, std::string tool, Json args,
                           std::shared_ptr<SessionRun> run, std::string computer)>
      secret_tools;
  // aws_run, given the arguments unchanged, the run and the computer's
  // name; none: the secret tools answer for it.
  std::function<Task<Json>(Json args, std::shared_ptr<SessionRun> run, std::string computer)> aws_run;
  // The vault's answer to one of the run's secret calls (secret_check,
  // secret_use, secret_log, secret_list), or the refusal sentence; none:
  // secret_list asks the screens.
  std::function<Task<std::expected<Json, std::string>>(std::string call, Json args, std::shared_ptr<SessionRun> run)>
      secret_calls;
  // The page tools answered by this host's own pages (page_list, page_get,
  // page_guide, page_publish with the arguments the screens would be asked
  // with), for a run that knows its session; none: the screens are asked.
  std::function<Task<std::expected<Json, std::string>>(std::string tool, Json args, std::shared_ptr<SessionRun> run)>
      page_calls;
};

// The ask time limits, in milliseconds.
inline constexpr std::uint64_t kNotifyAskMs = 8000;
inline constexpr std::uint64_t kMachineInfoAskMs = 3000;
inline constexpr std::uint64_t kEventAskMs = 30000;
inline constexpr std::uint64_t kPageAskMs = 45000;
inline constexpr std::uint64_t kSecretListAskMs = 15000;

// secret_http's arguments after its checks.
struct SecretHttpCall {
  std::string method;  // upper case, one of the six
  std::string url;     // trimmed, placeholders still in it
  std::vector<std::pair<std::string, std::string>> headers;  // as given, in order
  std::optional<std::string> body;
  int timeout_s = 30;              // 1 to 120
  std::vector<std::string> names;  // of the placeholders, first appearance first
  std::string detail;              // "GET api.example.com/items"
  std::string host;                // the URL's host ("" when it has none)
};
// secret_http's checks, in order, before anything is asked of the person:
// the call, or the text of the first check that fails.
std::expected<SecretHttpCall, std::string> read_secret_http_call(const Json& args);

// One tools/call. `run` is the calling session's live run (never null).
Task<ToolOutcome> call_host_tool(const HostToolServices& services, std::string name, Json args,
                                 std::shared_ptr<SessionRun> run);

// Asks the person's screens, within `limit_ms` or the services' cap.
Task<std::expected<Json, std::string>> ask_for_tool(const HostToolServices& services,
                                                    std::shared_ptr<SessionRun> run, std::string op, Json args,
                                                    std::uint64_t limit_ms);

// The four page tools (page_tools.cpp); nullopt for another name.
Task<std::optional<ToolOutcome>> call_page_tool(const HostToolServices& services, const std::string& name,
                                                const Json& args, std::shared_ptr<SessionRun> run);

// Readers of tool arguments: a member of another type, or arguments that
// are not an object, count as not given.
std::optional<std::string> tool_text_arg(const Json& args, std::string_view key);
const Json* tool_arg(const Json& args, std::string_view key);
// The trimmed text cut to `units` UTF-16 units ("" when not given).
std::string trimmed_arg(const Json& args, std::string_view key, std::size_t units);

// "Linux computer (linux <release>, <arch>)" with the machine's own
// architecture (x86_64 as x64, aarch64 as arm64).
std::string machine_os_text();

// True when something accepts a TCP connection on 127.0.0.1 or [::1] at
// `port` (1.5 s for each). Blocks.
bool probe_local_port(std::uint16_t port);

}  // namespace ax
