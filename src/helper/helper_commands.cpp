#include "helper/helper_commands.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <unistd.h>

#include "common/env.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "helper/hook_answer.hpp"
#include "helper/host_request.hpp"
#include "helper/listener_owner.hpp"

namespace ax {

namespace {

using namespace std::chrono_literals;

constexpr auto kAwsLimit = 40s;
constexpr auto kHookLimit = 850s;
constexpr auto kConnectorHeadersLimit = 15s;
constexpr auto kSecretHeadersLimit = 10s;
// runtime.json and host.json are a few hundred bytes.
constexpr std::size_t kHostFileLimit = 1 << 20;

constexpr std::string_view kHookDenied =
    "Pelorcast couldn't check this call against the connection's policy (ax-host didn't answer), so it wasn't "
    "made.";

std::string arg_at(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i] : ""; }

// The value after the first argument that is exactly `option`; empty when
// there is none or the option is last.
std::string option_value(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) return arg_at(args, i + 1);
  return "";
}

std::string data_dir_or_env(std::string given) {
  if (!given.empty()) return given;
  return read_env_nonempty("PELORCAST_DATA_DIR").value_or("");
}

// The JSON object a host file holds; nullopt for a missing, unreadable or
// oversized file, one that is not a regular file (a named pipe in its place
// is never waited on), or one that holds no object.
std::optional<Json> read_host_file(const std::filesystem::path& path) {
  RegularFileRead got = read_regular_file(path, kHostFileLimit);
  if (got.outcome != RegularFileRead::Outcome::read) return std::nullopt;
  auto value = parse_lenient(got.text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string string_member(const Json& value, std::string_view name) {
  const Json* member = json_member(value, name);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

// Finds the host and asks it; nullopt when it cannot be found or gives no
// answer.
std::optional<Json> ask_data_dir_host(const std::string& data_dir, std::string_view route, const Json& body,
                                      std::chrono::milliseconds limit) {
  auto host = find_host(data_dir);
  if (!host) return std::nullopt;
  return ask_host(*host, route, body, limit);
}

// All of standard input as text; bytes that are not UTF-8 give the empty
// text, a read failure ends the reading with what came before it.
std::string read_all_stdin() {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(bytes)) return "";
  return bytes;
}

// What the hook sends on: the tool's name and input from Claude Code's hook
// input, or "" and null when it is not an object.
Json hook_request(std::string run, std::string_view input_text) {
  Json input = parse_lenient(input_text).value_or(Json(nullptr));
  Json body = Json::object();
  body["run"] = std::move(run);
  body["tool"] = "";
  body["input"] = nullptr;
  if (input.is_object()) {
    body["tool"] = string_member(input, "tool_name");
    if (const Json* tool_input = json_member(input, "tool_input")) body["input"] = *tool_input;
  }
  return body;
}

// The single answer of a command: compact JSON, no line break, flushed; a
// failed write is ignored.
void print_json(const Json& value) {
  std::string text = dump_compact(value);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// aws-creds' message on standard error, on a line of its own.
void print_message(std::string_view message) {
  std::string line = "Pelorcast: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// What the host's hook route answers: a decision, or {} when it leaves the
// call to claude's own permission handling. Any other JSON (an error answer
// of a host without the route, or with another token) is no answer: passing
// it on would let the call through unchecked.
bool is_hook_answer(const Json& answer) {
  if (!answer.is_object()) return false;
  if (answer.empty()) return true;
  const Json* output = json_member(answer, "hookSpecificOutput");
  return output && output->is_object();
}

Json run_and_server(std::string run, std::string server) {
  Json body = Json::object();
  body["run"] = std::move(run);
  body["server"] = std::move(server);
  return body;
}

int aws_creds(const std::vector<std::string>& args) {
  AwsCredsArgs a = parse_aws_creds_args(args);
  std::string message;
  auto host = find_host(data_dir_or_env(a.data_dir));
  if (!host) {
    message = host.error() == HostMissing::not_running ? "Pelorcast's ax-host isn't running on this machine."
                                                       : "Pelorcast's ax-host isn't set up on this machine.";
  } else if (auto answer = ask_host(*host, "/api/connector/aws", run_and_server(a.run, a.connection), kAwsLimit);
             !answer) {
    message = "Pelorcast's ax-host didn't answer.";
  } else {
    const Json* credentials = answer->is_object() ? json_member(*answer, "credentials") : nullptr;
    if (credentials && credentials->is_object()) {
      print_json(*credentials);
      return 0;
    }
    const Json* said = answer->is_object() ? json_member(*answer, "message") : nullptr;
    message = said && said->is_string() ? said->get<std::string>() : "Pelorcast gave no AWS credentials.";
  }
  print_message(message);
  return 1;
}

int conn_hook(const std::vector<std::string>& args) {
  // Only a verdict is passed on. An error answer ({"error":"unauthorized"}
  // from a host with a new token, one without the route, ...) carries no
  // decision, and Claude Code would make the call unchecked: refuse it. So
  // does a failure here: any exit but 0 or 2 lets the call go on.
  Json verdict = hook_answer("deny", kHookDenied);
  try {
    Json body = hook_request(arg_at(args, 1), read_all_stdin());
    auto answer = ask_data_dir_host(data_dir_or_env(arg_at(args, 0)), "/api/connector/hook", body, kHookLimit);
    if (answer && is_hook_answer(*answer)) verdict = std::move(*answer);
  } catch (const std::exception&) {
  }
  print_json(verdict);
  return 0;
}

int mcp_headers(const std::vector<std::string>& args) {
  const std::string which = arg_at(args, 1);
  Json headers = Json::object();
  if (which == "--connector" || which == "--secrets") {
    const bool connector = which == "--connector";
    auto answer = ask_data_dir_host(data_dir_or_env(arg_at(args, 0)),
                                    connector ? "/api/connector/headers" : "/api/secrets/headers",
                                    run_and_server(arg_at(args, 2), arg_at(args, 3)),
                                    connector ? kConnectorHeadersLimit : kSecretHeadersLimit);
    if (answer && answer->is_object())
      if (const Json* member = json_member(*answer, "headers")) headers = *member;
  }
  print_json(headers);
  return 0;
}

}  // namespace

AwsCredsArgs parse_aws_creds_args(const std::vector<std::string>& args) {
  AwsCredsArgs out;
  if (!args.empty() && !args[0].starts_with("--")) out.data_dir = args[0];
  out.run = option_value(args, "--run");
  out.connection = option_value(args, "--connection");
  return out;
}

std::expected<HostAddress, HostMissing> find_host(const std::string& data_dir) {
  std::filesystem::path dir(data_dir);
  auto runtime = read_host_file(dir / "runtime.json");
  const Json* port = runtime ? json_member(*runtime, "port") : nullptr;
  auto port_value = port ? json_u64(*port) : std::nullopt;
  if (!port_value) return std::unexpected(HostMissing::not_running);
  auto host = read_host_file(dir / "host.json");
  const Json* token = host ? json_member(*host, "token") : nullptr;
  if (token == nullptr || !token->is_string()) return std::unexpected(HostMissing::not_set_up);
  return HostAddress{*port_value, token->get<std::string>()};
}

std::optional<Json> ask_host(const HostAddress& host, std::string_view route, const Json& body,
                             std::chrono::milliseconds limit) {
  if (host.port > 65535) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(host.port);
  // The token goes only to a listener of this user: another account's
  // program on the port of a stale runtime.json must never receive it.
  auto owner = listener_uid(port);
  if (!owner || *owner != ::getuid()) return std::nullopt;
  auto answer = post_to_host(port, route, host.token, dump_compact(body), limit);
  if (!answer) return std::nullopt;
  return parse_lenient(answer->body);
}

bool is_helper_command(std::string_view word) {
  return word == "aws-creds" || word == "conn-hook" || word == "mcp-headers";
}

int run_helper_command(std::string_view word, const std::vector<std::string>& args) {
  if (word == "aws-creds") return aws_creds(args);
  if (word == "conn-hook") return conn_hook(args);
  if (word == "mcp-headers") return mcp_headers(args);
  return 2;
}

}  // namespace ax
