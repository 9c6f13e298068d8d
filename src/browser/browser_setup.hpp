// What a session browser needs before its child starts: the setup check
// (Node.js and npx on the child's PATH, the Playwright browsers of the
// pinned build), the environment filter of browser children, the session's
// folders under <data>/browser/sessions/<session>, Chromium's preferences
// with the password manager, autofill and history switched off, and the
// child's exact command line. Also the person's settings in browser.json
// and the profile list.
//
// Thread safety: free functions; the blocking ones say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_choice.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"

namespace ax {

inline constexpr std::string_view kPlaywrightPackage = "@playwright/mcp@0.0.85";
inline constexpr std::string_view kChromiumBuild = "1254";
inline constexpr std::uint64_t kMinNodeMajor = 18;

using EnvMap = std::map<std::string, std::string>;

struct BrowserSetup {
  std::string browsers_dir;
  std::optional<std::string> node;
  std::optional<std::string> node_version;
  std::optional<std::string> npx;
  std::optional<std::string> problem;
  std::optional<std::string> fix;
  bool chromium = false;
  bool headless_shell = false;
};

// Every entry but those beginning "ANTHROPIC_", "CLAUDE_CODE_" or
// "PLAYWRIGHT_MCP_", and "DEBUG", "NODE_OPTIONS", "MCP_CLIENT_SECRET".
EnvMap filter_browser_environment(const EnvMap& environment);

// The first <folder>/<name> on PATH that is an executable file.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path);
// The number before the first "." after leading "v"s; 0 when unreadable.
std::uint64_t node_major_version(std::string_view text);

// Playwright's browsers folder for `environment`: PLAYWRIGHT_BROWSERS_PATH
// as it stands unless it is empty or "0"; else, on macOS,
// <home>/Library/Caches/ms-playwright; on Linux XDG_CACHE_HOME/ms-playwright
// when that is set, else <home>/.cache/ms-playwright. <home> is HOME of
// `environment`, else the host's own home folder.
std::string playwright_browsers_folder(const EnvMap& environment, HostPlatform form);

// The fix shown with a missing or too old Node.js.
std::string_view install_node_fix(HostPlatform form);

// The check under `environment` (every variable read from it); runs
// `node --version` for at most 8 s. `device` names this computer in the
// sentences; `form` is the system whose folders and fixes are used.
Task<BrowserSetup> check_browser_setup(EnvMap environment, std::string device, HostPlatform form = kHostPlatform);
// {node, nodeVersion, npx, chromium, headlessShell, browsersDir, package,
// problem, fix}.
Json browser_status_json(const BrowserSetup& setup);

// <data>/browser/sessions/<session>: the session's folder, which is also
// its Chromium profile; its out/ is the child's output folder.
std::filesystem::path browser_sessions_dir(const std::filesystem::path& data_dir);
std::filesystem::path session_browser_dir(const std::filesystem::path& data_dir, std::string_view session);
std::filesystem::path session_browser_output_dir(const std::filesystem::path& data_dir, std::string_view session);

// Reads <profile>/Default/Preferences (anything but an object counts as
// {}), switches off the password manager, autofill and history keeping
// the other members, and writes it back; a file whose read did not finish
// is left as it is. Failures are ignored. Blocks.
void write_browser_preferences(const std::filesystem::path& profile);
// The preferences document after those changes.
Json browser_preferences(Json document);

// The arguments after the program: "--yes", "--prefer-offline", the
// package, "--browser", "chromium", "--headless" only when headless, then
// the profile, output and display options, last "--no-webmcp".
std::vector<std::string> browser_child_arguments(bool headless, const std::filesystem::path& profile,
                                                 const std::filesystem::path& output);

// The person's browser settings (browser.json): enabled true and "auto"
// when the file is missing, damaged (common/state_file.hpp), or does not
// read as {enabled, window}.
std::filesystem::path browser_settings_path(const std::filesystem::path& data_dir);
// Blocks. For a choice (a run's browser): "not_read" when the read did not
// finish, never the defaults in its place.
Result<BrowserSettings> read_browser_settings(const std::filesystem::path& data_dir);
// Blocks. For a screen: the settings, or while browser.json does not read
// those this process last read whole (the defaults before), with the
// read's sentence in `not_read`.
struct ShownBrowserSettings {
  BrowserSettings settings;
  std::optional<std::string> not_read;
};
ShownBrowserSettings show_browser_settings(const std::filesystem::path& data_dir);
// Blocks. Reads, changes and writes back browser.json under its lock; a
// damaged file is set aside first. "not_read" when the read did not finish
// (the file is left as it is), else the write's error; gives the settings
// saved.
Result<BrowserSettings> change_browser_settings(const std::filesystem::path& data_dir,
                                                const std::function<void(BrowserSettings&)>& change);
std::string browser_settings_text(const BrowserSettings& settings);
Json browser_settings_json(const BrowserSettings& settings);

// One record a folder of browser/sessions: {session, size, used}, newest
// `used` first (equal ones keep their order). Blocks.
Json list_browser_profiles(const std::filesystem::path& data_dir);
// Removes one profile (an id of 1 to 80 letters, digits, "-" and "_";
// another id removes nothing); failures are ignored. Blocks.
void delete_browser_profile(const std::filesystem::path& data_dir, std::string_view id);
// Removes them all; gives how many there were. A link in place of a folder
// on the way refuses (remove_all_below's error): nothing is removed. Blocks.
Result<std::size_t> delete_all_browser_profiles(const std::filesystem::path& data_dir);

}  // namespace ax
