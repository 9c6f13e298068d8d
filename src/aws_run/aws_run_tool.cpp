#include "aws_run/aws_run_tool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "connectors/run_aws.hpp"
#include "runner/run_control.hpp"
#include "runner/session_run.hpp"
#include "secret_tools/secret_command.hpp"
#include "secrets/secret_masker.hpp"
#include "tools/tool_helpers.hpp"
#include "tools/tool_result.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultTimeoutS = 120;
constexpr int kMaxTimeoutS = 600;

constexpr std::string_view kAwsVariables[] = {"AWS_ACCESS_KEY_ID",          "AWS_SECRET_ACCESS_KEY",
                                              "AWS_SESSION_TOKEN",          "AWS_SECURITY_TOKEN",
                                              "AWS_PROFILE",                "AWS_DEFAULT_PROFILE",
                                              "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_FULL_URI"};

std::string text_arg(const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int timeout_of(const Json& args) {
  const Json* v = json_member(args, "timeout");
  if (v == nullptr || !v->is_number_integer()) return kDefaultTimeoutS;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n == 0 ? 1 : static_cast<int>(std::min<std::uint64_t>(n, kMaxTimeoutS));
  }
  const auto n = v->get<std::int64_t>();
  if (n < 0) return kDefaultTimeoutS;
  return n == 0 ? 1 : static_cast<int>(std::min<std::int64_t>(n, kMaxTimeoutS));
}

// The folder as the person is shown it: "." for the session's folder, a
// path below it relative to it, any other the whole path.
std::string shown_folder(const fs::path& folder, const fs::path& session_folder) {
  const fs::path rel = folder.lexically_normal().lexically_relative(session_folder.lexically_normal());
  if (rel.empty() || rel.native().starts_with("..")) return folder.string();
  return rel.string();
}

// The environment claude was started with, without what only claude may
// hold and without any AWS credentials or profile, then the write role's.
std::map<std::string, std::string> command_environment(const std::map<std::string, std::string>& base,
                                                       const AwsCredentials& credentials,
                                                       const std::string& region) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : base) {
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_CODE_") || name == "MCP_CLIENT_SECRET") continue;
    env[name] = value;
  }
  for (std::string_view name : kAwsVariables) env.erase(std::string(name));
  env["AWS_ACCESS_KEY_ID"] = credentials.access_key_id;
  env["AWS_SECRET_ACCESS_KEY"] = credentials.secret_access_key;
  if (credentials.session_token) env["AWS_SESSION_TOKEN"] = *credentials.session_token;
  env["AWS_REGION"] = region;
  env["AWS_DEFAULT_REGION"] = region;
  return env;
}

// Tells the person's Pelorcast that the person declined the command; the
// answer is of no interest.
void send_declined_notice(const std::shared_ptr<SessionRun>& run, const RunAwsConnection& connection) {
  Json args = Json::object();
  args["server"] = connection.name;
  args["connection"] = connection.connection;
  args["write"] = true;
  args["declined"] = true;
  auto send = [run, args = std::move(args)]() -> Task<void> {
    (void)co_await ask_person_and_wait(run, "aws_credentials", args, kAwsDeclinedNoticeMs);
  };
  boost::asio::co_spawn(run->executor(), std::move(send), boost::asio::detached);
}

}  // namespace

Task<Json> run_aws_tool_call(Json args, std::shared_ptr<SessionRun> run, std::string computer) {
  const std::string command = text_arg(args, "command");
  if (trim_unicode(command).empty()) co_return tool_error_result("Give the command.");
  if (command.size() > kAwsCommandMaxBytes) co_return tool_error_result("The command is at most 8000 characters.");

  const std::vector<RunAwsConnection> connections = run_aws_connections(*run);
  if (connections.empty())
    co_return tool_error_result(
        "This session has no AWS connection on. The person connects AWS in Settings → This team → Connections, and "
        "turns it on in this session's Connections….");
  std::optional<RunAwsConnection> chosen;
  const std::string named = text_arg(args, "connection");
  if (!named.empty()) {
    for (const RunAwsConnection& c : connections)
      if (c.name == named) chosen = c;
    if (!chosen) co_return tool_error_result(fmt::format("This session has no AWS connection called {}.", named));
    if (!chosen->write_role)
      co_return tool_error_result(fmt::format(
          "{} has no write role: use the AWS CLI with its profile {} for what its role allows.", named, named));
  } else {
    const std::vector<RunAwsConnection> writers = write_role_aws_connections(connections);
    if (writers.empty())
      co_return tool_error_result(
          "None of this session's AWS connections has a write role: what they can do is their read-only role's (use "
          "the AWS CLI as usual). Ask the person to set up a write role on the connection if a change is needed.");
    if (writers.size() > 1) {
      std::string names;
      for (const std::string& n : aws_connection_names(writers)) names += (names.empty() ? "" : ", ") + n;
      co_return tool_error_result(fmt::format("Name the connection: {}.", names));
    }
    chosen = writers.front();
  }

  const fs::path session_folder = run->config().cwd;
  std::string cwd(trim_unicode(text_arg(args, "cwd")));
  if (cwd.empty()) cwd = ".";
  const fs::path folder = resolve_session_path(cwd, session_folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    co_return tool_error_result(fmt::format("There is no folder at {}.", folder.string()));
  const int timeout_s = timeout_of(args);

  Json input = Json::object();
  input["command"] = command;
  input["connection"] = chosen->name;
  input["cwd"] = shown_folder(folder, session_folder);
  Json approval = Json::object();
  approval["tool"] = fmt::format("An AWS command with {}'s write role", chosen->name);
  approval["toolName"] = "mcp__pcst__aws_run";
  approval["input"] = std::move(input);
  approval["description"] = fmt::format(
      "Runs on {} with the write role of {} in its environment (short-lived credentials for this command). The "
      "write role's own permissions are the limit: allow only a command you trust.",
      computer, chosen->label.empty() ? chosen->name : chosen->label);
  approval["suggestions"] = Json::array();
  Result<std::string> decision = co_await wait_for_session_approval(run, std::move(approval), kAwsRunApprovalMs);
  if (!decision)
    co_return tool_error_result(fmt::format(
        "The command needs the person's approval and didn't get it ({}): it did not run.", decision.error().message));
  if (*decision != "allow" && *decision != "always") {
    send_declined_notice(run, *chosen);
    co_return tool_error_result("The person declined this command: it did not run, and no credentials were issued.");
  }

  std::expected<AwsCredentials, std::string> credentials = co_await give_run_aws_credentials(run, chosen->name, true);
  if (!credentials) co_return tool_error_result("No write credentials: " + credentials.error());
  std::vector<std::pair<std::string, std::string>> masked{{"AWS_SECRET_ACCESS_KEY", credentials->secret_access_key}};
  if (credentials->session_token) masked.emplace_back("AWS_SESSION_TOKEN", *credentials->session_token);

  SecretCommandRequest request;
  request.command = command;
  request.folder = folder;
  request.environment = command_environment(run->config().environment, *credentials, chosen->region);
  request.time_limit_s = timeout_s;
  request.masker = build_secret_masker(masked);
  const SecretMasker masker = request.masker;
  std::string output = co_await run_secret_command(std::move(request));
  co_return tool_success(mask_secret_values(
      masker, fmt::format("{}\n\n(ran with {}'s write role; its credentials end within 15 minutes)", output,
                          chosen->name)));
}

}  // namespace ax
