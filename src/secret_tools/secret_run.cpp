/*
 * Takes one shell command from arguments to masked output in a coroutine that returns at the first
 * step that fails. The arguments and the folder are checked before anything is asked; then come
 * `secret_check`, the person's approval where the answer calls for it, `secret_use` for the
 * values, and the command itself. The values are fetched last, so a call that is declined or left
 * unanswered never holds one. The grants feed both the command's environment and the masker, so
 * what is handed out and what is hidden come from the same list.
 */
#include "secret_tools/secret_run.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.hpp"
#include "runner/run_control.hpp"
#include "runner/session_run.hpp"
#include "secret_tools/secret_command.hpp"
#include "secrets/secret_record.hpp"
#include "tools/host_tool_calls.hpp"
#include "tools/tool_helpers.hpp"
#include "tools/tool_result.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClosingNote =
    "This keeps values out of what you read by accident; it is not a wall against a command that sends a value "
    "somewhere on purpose.";

// A call that passed the checks: the command isn't blank, there is at least one name and each is
// valid, and the timeout lies between 1 and 600 seconds. `detail` is the command cut short for the
// log and the asks; the full text travels beside it wherever a decision is made.
struct SecretRunCall {
  std::string command;
  std::vector<std::string> names;
  fs::path folder;
  int timeout_s = 120;
  std::string detail;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The checks before anything is asked; the folder's existence is checked
// by the caller.
std::expected<SecretRunCall, std::string> read_secret_run_call(const Json& args, const fs::path& session_folder) {
  SecretRunCall call;
  call.command = tool_text_arg(args, "command").value_or("");
  if (trim_unicode(call.command).empty()) return std::unexpected(std::string("Give the command."));
  if (call.command.size() > 8000) return std::unexpected(std::string("The command is at most 8000 characters."));
  // Entries that aren't strings are dropped: ["KEY", 5] asks for KEY alone, and [5] ends like an
  // empty list. Repeated names stay in.
  if (const Json* list = tool_arg(args, "secrets"); list && list->is_array()) {
    for (const Json& n : *list)
      if (n.is_string()) call.names.push_back(n.get<std::string>());
  }
  if (call.names.empty())
    return std::unexpected(std::string("Name the secrets the command needs (secrets: [\"NAME\"])."));
  for (const std::string& n : call.names)
    if (!is_valid_secret_name(n)) return std::unexpected("“" + n + "” is not a secret name.");
  std::string cwd(trim_unicode(tool_text_arg(args, "cwd").value_or("")));
  call.folder = resolve_session_path(cwd.empty() ? std::string(".") : cwd, session_folder);
  if (const Json* t = tool_arg(args, "timeout"); t && t->is_number()) {
    double d = t->get<double>();
    // Only whole numbers from 0 up count: 0 becomes 1 and 9000 becomes 600, while 2.5, -3 or
    // infinity leave the default of 120. The clamp comes before the cast because converting a
    // double too large for an int is undefined.
    if (std::isfinite(d) && std::floor(d) == d && d >= 0) call.timeout_s = static_cast<int>(std::clamp(d, 1.0, 600.0));
  }
  call.detail = std::string(cut_chars(call.command, 300));
  return call;
}

// The folder as the person reads it: "." for the session's, relative
// inside it, whole outside.
std::string folder_place(const fs::path& folder, const fs::path& session_folder) {
  // With the session in /w/app, /w/app/src reads "src", /w/app itself "." and /w/other would be
  // "../other", so its whole path is shown. The paths are compared as text and links are not
  // followed. The empty test must come first: an empty path has no first element to look at.
  fs::path rel = folder.lexically_normal().lexically_relative(session_folder.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return folder.string();
  std::string text = rel.string();
  return text.empty() ? std::string(".") : text;
}

// Carries the whole command, not the shortened `detail`, so the person sees all of what they
// allow.
Json approval_request(const SecretRunCall& call, const fs::path& session_folder, const std::string& computer) {
  Json input = Json::object();
  input["command"] = call.command;
  input["cwd"] = folder_place(call.folder, session_folder);
  Json suggestion = Json::object();
  suggestion["type"] = "pelorcast";
  suggestion["always"] = "command";
  Json request = Json::object();
  request["tool"] = "A command with " + joined(call.names);
  request["toolName"] = "mcp__pcst__secret_run";
  request["input"] = std::move(input);
  request["secrets"] = strings_to_json_array(call.names);
  request["description"] = fmt::format(
      "Runs on {} with {} in its environment. The output comes back redacted, but a command can still send a value "
      "anywhere: allow only a command you trust.",
      computer, joined(call.names));
  request["suggestions"] = Json::array({std::move(suggestion)});
  request["alwaysLabel"] = "Always allow this exact command";
  return request;
}

// A boolean `ask` decides alone. Without one, only `always` set to true skips the person: {"ask":
// false} runs unasked, while {} or an `always` of another type asks. An incomplete answer
// therefore leads to a question, not to a run.
bool needs_approval(const Json& answer) {
  if (const Json* ask = tool_arg(answer, "ask"); ask && ask->is_boolean()) return ask->get<bool>();
  const Json* always = tool_arg(answer, "always");
  return !(always && always->is_boolean() && always->get<bool>());
}

}  // namespace

// The filter applies to the base environment only and is case-sensitive. Grants are assigned
// afterwards, so a secret replaces a session variable of the same name.
std::map<std::string, std::string> secret_command_environment(const std::map<std::string, std::string>& base,
                                                               const std::vector<SecretGrant>& grants) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : base) {
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_CODE_") || name == "MCP_CLIENT_SECRET") continue;
    env.emplace(name, value);
  }
  for (const SecretGrant& g : grants) env[g.name] = g.value;
  return env;
}

Task<Json> run_secret_run_tool(const SecretToolContext& context, Json args) {
  const fs::path session_folder = context.run->config().cwd;
  auto call = read_secret_run_call(args, session_folder);
  if (!call) co_return tool_error_result(call.error());
  // The disk may be slow, so the test runs on the blocking pool with its own copy of the path.
  // With the error code, a folder that can't be read counts as missing instead of throwing.
  auto is_folder = [folder = call->folder] {
    std::error_code ec;
    return fs::is_directory(folder, ec);
  };
  if (!co_await run_blocking(std::move(is_folder)))
    co_return tool_error_result("There is no folder at " + call->folder.string() + ".");

  Json check = Json::object();
  check["names"] = strings_to_json_array(call->names);
  check["tool"] = "secret_run";
  check["detail"] = call->detail;
  check["command"] = call->command;
  auto checked = co_await ask_secret_call(context, "secret_check", std::move(check), kSecretAskMs);
  if (!checked) co_return tool_error_result(checked.error());
  // Sent with `secret_use` as null, "once" or "always", so the side giving out the values learns
  // how the command was approved.
  Json approved;  // null: nobody was asked
  if (needs_approval(*checked)) {
    Json request = approval_request(*call, session_folder, context.computer);
    auto decision = co_await wait_for_session_approval(context.run, std::move(request), kSecretRunApprovalMs);
    if (!decision) {
      // This path and the declined one return before `secret_use` is asked, so the refusal is
      // logged here.
      log_secret_use(context, call->names, "secret_run", call->detail, "Not approved: " + decision.error().message);
      co_return tool_error_result("The command needs the person's approval and didn't get it (" +
                                  decision.error().message + "): it did not run.");
    }
    if (*decision == "always") {
      approved = "always";
    } else if (*decision == "allow") {
      approved = "once";
    } else {
      // Anything but "always" or "allow" lands here, so an unknown decision counts as a no.
      log_secret_use(context, call->names, "secret_run", call->detail, "The person declined the command.");
      co_return tool_error_result("The person declined this command: it did not run, and no secret was used.");
    }
  }

  Json use = Json::object();
  use["names"] = strings_to_json_array(call->names);
  use["tool"] = "secret_run";
  use["detail"] = call->detail;
  use["command"] = call->command;
  use["approved"] = std::move(approved);
  auto grants = co_await fetch_secret_values(context, std::move(use));
  if (!grants) co_return tool_error_result(grants.error());
  SecretCommandRequest request;
  request.command = call->command;
  request.folder = call->folder;
  request.environment = secret_command_environment(context.run->config().environment, *grants);
  request.time_limit_s = call->timeout_s;
  request.masker = grants_masker(*grants);
  // Copied before the request is moved away, because the masker is needed again once the command
  // has ended.
  SecretMasker masker = request.masker;
  std::string text = co_await run_secret_command(std::move(request));
  text += "\n\n";
  text += kClosingNote;
  // Masks the complete text, whatever run_secret_command returned, so nothing may be added to the
  // answer after this step.
  co_return tool_success(mask_secret_values(masker, text));
}

}  // namespace ax
