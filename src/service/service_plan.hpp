// What a login-service definition is made from and the three definition
// texts: the systemd user unit (what a Linux build installs), the launchd
// agent's property list and the Task Scheduler's task XML (rendered for the
// other platforms' builds).
//
// Values that are secrets (the Anthropic API key, proxy URLs that carry a
// user name or password) never go into the unit text: they go into a 0600
// environment file in the data folder that the unit names with
// EnvironmentFile=, so `service unit` can print the unit without them.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <optional>

#include "common/error.hpp"

namespace ax {

inline constexpr std::string_view kSystemdUnitName = "ax-host.service";
inline constexpr std::string_view kLaunchdLabel = "com.ambrodyn.pelorcast.host";
inline constexpr std::string_view kTaskName = "\\Ambrodyn\\Pelorcast Host";

struct ServicePlan {
  std::string program;
  std::vector<std::pair<std::string, std::string>> env;  // in definition order
  std::string log_file;
  std::string data_dir;
};

ServicePlan build_service_plan(std::uint16_t port, bool insecure_lan, std::string program,
                               const std::map<std::string, std::string>& installer_env);

// ~/.config/systemd/user/ax-host.service (or under XDG_CONFIG_HOME).
std::filesystem::path service_definition_path();
std::filesystem::path launchd_plist_path();
std::string launchd_target();
std::string current_user_name();

// The pairs of the plan that are secrets and go to the environment file.
bool is_secret_env_pair(std::string_view name, std::string_view value);
// <data_dir>/service.env
std::string service_env_file_path(const ServicePlan& plan);
// The environment file's text (NAME="value" lines), empty when the plan
// holds no secret.
std::string render_service_env_file(const ServicePlan& plan);

// The unit text, or an error (code "bad_unit") whose message is the
// sentence for the person.
Result<std::string> render_systemd_unit(const ServicePlan& plan);
std::string render_launchd_plist(const ServicePlan& plan);
std::string render_task_xml(const ServicePlan& plan, std::string_view user_id);
// UTF-16LE with the byte-order mark FF FE, as the task file is stored.
std::string encode_utf16le_with_bom(std::string_view utf8);
// Reads such a file back; nullopt when it is shorter than the mark or not
// valid UTF-16.
std::optional<std::string> decode_utf16le_with_bom(std::string_view bytes);

std::string xml_escape(std::string_view text);
std::string cmd_quote(std::string_view word);
std::string json_quote(std::string_view text);
Result<std::string> check_unit_path_value(std::string_view path);
std::string join_with_slash(std::string_view a, std::string_view b, std::string_view c);

}  // namespace ax
