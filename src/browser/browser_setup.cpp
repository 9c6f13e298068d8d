/*
 * Works out whether a session browser can run on this computer, prepares what its child needs, and
 * keeps the browser settings and profile folders on disk. check_browser_setup looks for Node.js,
 * npx and the Chromium folders through the environment it is given and boils the findings down to
 * one problem and one fix. Settings are read and changed through browser_settings_of, and each
 * successful read or save is remembered in last_read_whole, which show_browser_settings falls back
 * on when the file can't be read. Everything about a session lies under browser_sessions_dir, in a
 * folder named by the session's id.
 */
#include "browser/browser_setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <re2/re2.h>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Keeps a variable that is unset (nullopt) apart from one set to nothing (""), a difference its
// callers have to handle themselves.
std::optional<std::string> env_value(const EnvMap& environment, const char* name) {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

constexpr std::string_view kInstallNodeFix =
    "Install Node.js 18 or later (from nodejs.org or the system's package manager), then try again.";
constexpr std::string_view kInstallNodeFixMac =
    "Install Node.js from https://nodejs.org/en/download (or `brew install node`), then try again.";

// Merges into an existing group so that its other members survive: {"name": "A"} keeps its name
// and gains the new ones. A group that is missing or isn't an object is replaced whole.
void set_members(Json& document, const char* key, const Json& members) {
  Json* group = document.contains(key) ? &document[key] : nullptr;
  if (!group || !group->is_object()) {
    document[key] = members;
    return;
  }
  for (const auto& [name, value] : members.items()) (*group)[name] = value;
}

bool is_profile_id(std::string_view id) {
  static const RE2 shape(R"(^[A-Za-z0-9_-]{1,80}$)");
  return RE2::FullMatch(id, shape);
}

// This is the time of the folder itself, which moves when an entry directly inside it is added,
// removed or renamed, not when a file deeper down is written. A folder whose time can't be read
// gives 0 and so sorts as the oldest.
std::int64_t folder_used_ms(const fs::path& folder) {
  std::error_code ec;
  auto time = fs::last_write_time(folder, ec);
  if (ec) return 0;
  // The file clock's epoch is up to the library, so the time is converted to the system clock to
  // give milliseconds since 1970.
  auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The walk stops at its first error and gives the sum so far, so the size is a lower bound when
// part of the tree can't be read.
std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Tested first because is_regular_file follows links and would count a target that may lie
    // outside the folder.
    if (it->is_symlink(kind)) continue;
    if (it->is_regular_file(kind)) {
      std::error_code size_ec;
      auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

}  // namespace

// Drops variables that would reconfigure Node.js or the MCP server behind the arguments this host
// passes. PLAYWRIGHT_BROWSERS_PATH doesn't match the PLAYWRIGHT_MCP_ prefix and is kept, so the
// child looks for browsers where playwright_browsers_folder does.
EnvMap filter_browser_environment(const EnvMap& environment) {
  EnvMap out;
  for (const auto& [name, value] : environment) {
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_CODE_") || name.starts_with("PLAYWRIGHT_MCP_") ||
        name == "DEBUG" || name == "NODE_OPTIONS" || name == "MCP_CLIENT_SECRET")
      continue;
    out.emplace(name, value);
  }
  return out;
}

// The first match wins, as in a shell.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path) {
  for (std::string_view folder : split_keeping_empty(path, ':')) {
    // A shell reads an empty entry as the current folder; skipping it keeps the result independent
    // of where the host was started.
    if (folder.empty()) continue;
    fs::path candidate = fs::path(std::string(folder)) / std::string(name);
    std::error_code ec;
    // The execute test alone would also pass for a folder that can be entered, hence the test for
    // a regular file, which follows links and so accepts a linked npx.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// "v22.3.1" loses its v, is cut to "22" and gives 22. Text that is empty, isn't a whole number
// before the first dot or overflows gives 0, which callers then treat as too old.
std::uint64_t node_major_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  // Without a dot, find gives npos and substr keeps the whole text, so "v18" still gives 18.
  text = text.substr(0, text.find('.'));
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string playwright_browsers_folder(const EnvMap& environment, HostPlatform form) {
  auto browsers = env_value(environment, "PLAYWRIGHT_BROWSERS_PATH");
  // An empty value or "0" names no shared folder, so the search goes on to the platform's default
  // place.
  if (browsers && !browsers->empty() && *browsers != "0") return *browsers;
  if (form == HostPlatform::linux_desktop) {
    // XDG_CACHE_HOME counts on Linux only; elsewhere the folder is built from HOME, such as
    // /home/u/.cache/ms-playwright, or /Users/u/Library/Caches/ms-playwright on macOS.
    if (auto cache = env_value(environment, "XDG_CACHE_HOME")) return (fs::path(*cache) / "ms-playwright").string();
  }
  const fs::path home = env_value(environment, "HOME").value_or(home_dir_or_root());
  if (form == HostPlatform::macos) return (home / "Library" / "Caches" / "ms-playwright").string();
  return (home / ".cache" / "ms-playwright").string();
}

std::string_view install_node_fix(HostPlatform form) {
  return form == HostPlatform::macos ? kInstallNodeFixMac : kInstallNodeFix;
}

// Reports one problem at a time, in the order it has to be solved. A null problem means everything
// needed was found.
Task<BrowserSetup> check_browser_setup(EnvMap environment, std::string device, HostPlatform form) {
  BrowserSetup out;
  out.browsers_dir = playwright_browsers_folder(environment, form);
  const std::string build(kChromiumBuild);
  // The folder names carry the build number, so a Chromium of another build doesn't count. Each
  // look has its own error code, and a folder that can't be examined counts as missing.
  auto look = [dir = out.browsers_dir, build] {
    std::error_code ec1, ec2;
    return std::pair{fs::exists(fs::path(dir) / ("chromium-" + build), ec1),
                     fs::exists(fs::path(dir) / ("chromium_headless_shell-" + build), ec2)};
  };
  auto [chromium, shell] = co_await run_blocking(std::move(look));
  out.chromium = chromium;
  out.headless_shell = shell;
  // An unset PATH becomes "", in which nothing is found, so it is reported as Node.js not being
  // installed.
  const std::string path = env_value(environment, "PATH").value_or("");
  out.node = find_in_path("node", path);
  out.npx = find_in_path("npx", path);
  if (out.node) {
    CommandOptions options;
    options.environment = environment;
    options.time_limit = std::chrono::seconds(8);
    CommandOutput version = co_await run_command(*out.node, arg_list("--version"), std::move(options));
    // The version is set only when node exits with 0 within the 8 seconds; trimming takes off the
    // line feed it prints.
    if (version.code == 0 && !version.timed_out) out.node_version = std::string(trim_unicode(version.stdout));
  }
  const std::string package(kPlaywrightPackage);
  // An old Node.js comes before a missing browser, because the browser's install itself needs npx
  // and a recent enough Node.js.
  if (out.node_version && node_major_version(*out.node_version) < kMinNodeMajor) {
    out.problem = "Node.js " + *out.node_version + " on " + device + " is too old: Pelorcast's browser runs Microsoft's "
                  "Playwright MCP (" + package + ") with Node.js 18 or later.";
    out.fix = std::string(install_node_fix(form));
  } else if (out.node_version && out.npx) {
    if (!out.chromium || !out.headless_shell) {
      out.problem = "Chromium for Playwright (build " + build + ") isn't installed on " + device + " (looked in " +
                    out.browsers_dir + ").";
      out.fix = "Settings → Browser → Install the browser (about 600 MB on disk), or run `npx " + package +
                " install-browser chromium` on " + device + "; then try again.";
    }
  } else {
    // Reached in three cases: node wasn't found, node was found but gave no version, or node is
    // recent enough but npx is missing.
    out.problem = "Node.js isn't installed on " + device + " (or isn't on its login shell's PATH): Pelorcast's browser "
                  "runs Microsoft's Playwright MCP (" + package + ") with npx, which comes with Node.js 18 or later.";
    out.fix = std::string(install_node_fix(form));
  }
  co_return out;
}

// Values that weren't found are written as null, so a reader can count on every member being
// there.
Json browser_status_json(const BrowserSetup& setup) {
  Json out = Json::object();
  out["node"] = json_or_null(setup.node);
  out["nodeVersion"] = json_or_null(setup.node_version);
  out["npx"] = json_or_null(setup.npx);
  out["chromium"] = setup.chromium;
  out["headlessShell"] = setup.headless_shell;
  out["browsersDir"] = setup.browsers_dir;
  out["package"] = std::string(kPlaywrightPackage);
  out["problem"] = json_or_null(setup.problem);
  out["fix"] = json_or_null(setup.fix);
  return out;
}

fs::path browser_sessions_dir(const fs::path& data_dir) { return data_dir / "browser" / "sessions"; }

fs::path session_browser_dir(const fs::path& data_dir, std::string_view session) {
  return browser_sessions_dir(data_dir) / std::string(session);
}

// Lies inside the session's own folder, so deleting the profile takes the output with it.
fs::path session_browser_output_dir(const fs::path& data_dir, std::string_view session) {
  return session_browser_dir(data_dir, session) / "out";
}

// Turns off Chromium's password saving, autofill and history while leaving the document's other
// members alone. A document that isn't an object is replaced by an empty one first.
Json browser_preferences(Json document) {
  if (!document.is_object()) document = Json::object();
  document["credentials_enable_service"] = false;
  document["credentials_enable_autosignin"] = false;
  set_members(document, "profile",
              Json{{"password_manager_enabled", false}, {"password_manager_leak_detection", false}});
  set_members(document, "autofill", Json{{"enabled", false}, {"profile_enabled", false}, {"credit_card_enabled", false}});
  set_members(document, "history", Json{{"saving_disabled", true}});
  return document;
}

// Chromium keeps its preferences in memory and writes this file itself, so call this while no
// browser is running on the profile.
void write_browser_preferences(const fs::path& profile) {
  const fs::path file = profile / "Default" / "Preferences";
  Json document = Json::object();
  auto text = read_file_limited(file, 64 << 20);
  // Preferences that could not be read are left as they are, never
  // replaced by the few members set here.
  if (!text && read_did_not_finish(file, text.error())) return;
  // A missing file, or text that doesn't parse, leaves the document empty, and the file is then
  // written with just the members set here.
  if (text)
    if (auto parsed = parse_lenient(*text)) document = std::move(*parsed);
  (void)make_private_dirs(profile / "Default");
  (void)write_file_atomically(file, dump_compact(browser_preferences(std::move(document))));
}

// The order matters: words before the package name are npx's own, those after it go to the server.
// "--yes" keeps npx from asking before it fetches the package, on an input that carries JSON-RPC.
std::vector<std::string> browser_child_arguments(bool headless, const fs::path& profile, const fs::path& output) {
  std::vector<std::string> args = {"--yes", "--prefer-offline", std::string(kPlaywrightPackage), "--browser", "chromium"};
  if (headless) args.emplace_back("--headless");
  // The option and its folder are two separate arguments, a form that find_leftover_browsers has
  // to recognise.
  args.emplace_back("--user-data-dir");
  args.push_back(decode_utf8_lossy(profile.string()));
  args.emplace_back("--output-dir");
  args.push_back(decode_utf8_lossy(output.string()));
  for (const char* word : {"--codegen", "none", "--snapshot-mode", "none", "--file-paths", "absolute",
                           "--image-responses", "allow", "--console-level", "info", "--viewport-size", "1280x800",
                           "--no-webmcp"})
    args.emplace_back(word);
  return args;
}

fs::path browser_settings_path(const fs::path& data_dir) { return data_dir / "browser.json"; }

namespace {

constexpr StateFileForm kBrowserSettingsForm{true, 1 << 20};

// All or nothing: if either member is missing, of the wrong type or an unknown mode, both take
// their defaults, so {"enabled": false} alone isn't honoured. A new window mode has to be added
// here and in put_settings.
BrowserSettings browser_settings_of(const StateFileRead& read) {
  BrowserSettings defaults;
  if (!read.value) return defaults;
  const Json& enabled = json_member_or_null(*read.value, "enabled");
  const Json& window = json_member_or_null(*read.value, "window");
  if (!enabled.is_boolean() || !window.is_string()) return defaults;
  const std::string mode = window.get<std::string>();
  if (mode != "auto" && mode != "headless" && mode != "headed") return defaults;
  return BrowserSettings{enabled.get<bool>(), mode};
}

}  // namespace

namespace {

// What this process last read whole (or saved) of browser.json.
LastReadWhole<BrowserSettings>& last_read_whole() {
  // One for the whole process, made on first use; entries are kept and looked up by the settings
  // file's path.
  static LastReadWhole<BrowserSettings> kept;
  return kept;
}

}  // namespace

// An error means that the file couldn't be read. Contents that were read but make no valid
// settings give the defaults, as a success.
Result<BrowserSettings> read_browser_settings(const fs::path& data_dir) {
  auto read = read_json_state_file(browser_settings_path(data_dir), kBrowserSettingsForm);
  if (!read) return std::unexpected(read.error());
  BrowserSettings settings = browser_settings_of(*read);
  last_read_whole().keep(browser_settings_path(data_dir), settings);
  return settings;
}

// Always has settings to show: after a failed read, the last ones known or else the defaults, with
// the reason in the second member.
ShownBrowserSettings show_browser_settings(const fs::path& data_dir) {
  auto read = read_browser_settings(data_dir);
  if (read) return ShownBrowserSettings{*read, std::nullopt};
  return ShownBrowserSettings{last_read_whole().last(browser_settings_path(data_dir)).value_or(BrowserSettings{}),
                              read.error().message};
}

Result<BrowserSettings> change_browser_settings(const fs::path& data_dir,
                                                const std::function<void(BrowserSettings&)>& change) {
  const fs::path file = browser_settings_path(data_dir);
  // Held from the read to the write, so that two changes made at once can't undo each other.
  auto lock = lock_state_file(file);
  auto read = read_json_state_file(file, kBrowserSettingsForm);
  // Going on without the saved settings would write the defaults over whatever the file holds.
  if (!read) return std::unexpected(read.error());
  BrowserSettings settings = browser_settings_of(*read);
  change(settings);
  // A damaged file is moved out of the way before the new one is written. If that fails nothing is
  // written, so its contents aren't lost.
  if (auto aside = set_aside_if_damaged(file, *read); !aside) return std::unexpected(aside.error());
  if (auto written = write_file_atomically(file, browser_settings_text(settings)); !written)
    return std::unexpected(written.error());
  // Remembered only once the write has succeeded, so a failed save is never shown as the current
  // settings.
  last_read_whole().keep(file, settings);
  return settings;
}

// Laid out by hand to keep the order and the indentation fixed; the window goes through the JSON
// writer for its quotes and escapes.
std::string browser_settings_text(const BrowserSettings& settings) {
  return std::string("{\n  \"enabled\": ") + (settings.enabled ? "true" : "false") + ",\n  \"window\": " +
         dump_compact(Json(settings.window)) + "\n}";
}

Json browser_settings_json(const BrowserSettings& settings) {
  Json out = Json::object();
  out["enabled"] = settings.enabled;
  out["window"] = settings.window;
  return out;
}

// Gives an empty list when the sessions folder doesn't exist, since the iterator then starts with
// an error.
Json list_browser_profiles(const fs::path& data_dir) {
  std::vector<std::pair<std::int64_t, Json>> found;
  std::error_code ec;
  for (fs::directory_iterator it(browser_sessions_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // is_directory follows links, so linked folders need the second test to be left out.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    const std::int64_t used = folder_used_ms(it->path());
    Json record = Json::object();
    record["session"] = decode_utf8_lossy(it->path().filename().string());
    record["size"] = folder_size(it->path());
    record["used"] = used;
    found.emplace_back(used, std::move(record));
  }
  // Most recently used first; the time is kept beside each record so that sorting needn't look
  // into the JSON.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (auto& [used, record] : found) out.push_back(std::move(record));
  return out;
}

void delete_browser_profile(const fs::path& data_dir, std::string_view id) {
  // An empty id would name the sessions folder itself, and one with slashes or dots could lead out
  // of it.
  if (!is_profile_id(id)) return;
  (void)remove_all_below(session_browser_dir(data_dir, id));
}

Result<std::size_t> delete_all_browser_profiles(const fs::path& data_dir) {
  // Counted before the removal, since afterwards there is nothing left to count.
  const std::size_t count = list_browser_profiles(data_dir).size();
  if (auto removed = remove_all_below(browser_sessions_dir(data_dir)); !removed)
    return std::unexpected(removed.error());
  return count;
}

}  // namespace ax
