/*
 * Answers the browser settings page's requests by matching method and path in route_browser_api,
 * one pair after another, down to a 404. Settings, status and profiles come from the setup
 * functions, whose file work runs through run_blocking so that it doesn't hold up other requests.
 * Profile removals pass through remove_profiles, which lets the host stop running browsers around
 * them. The install lock in the dependencies is the shared state here, and since the coroutines
 * hold those dependencies by reference, they must outlive every request.
 */
#include "browser/browser_routes.hpp"

#include <re2/re2.h>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/not_saved.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

Answer not_found() { return json_error_answer(404, "not_found"); }

// The environment comes from the dependencies, as it does for install, so the check searches the
// same PATH that the installer will run with.
Task<Json> status_json(const BrowserRouteDeps& deps) {
  EnvMap environment = co_await deps.environment();
  BrowserSetup setup = co_await check_browser_setup(std::move(environment), deps.device_name());
  co_return browser_status_json(setup);
}

// Listing adds up the size of every file in every profile, which can take a while, hence
// run_blocking.
Task<Json> profiles_json(const BrowserRouteDeps& deps) {
  auto list = [dir = deps.data_dir] { return list_browser_profiles(dir); };
  co_return co_await run_blocking(std::move(list));
}

// Both members are optional and an absent one keeps its saved value: {"window": "headed"} leaves
// `enabled` alone. A body that isn't an object changes nothing and is answered with the current
// settings.
Task<Answer> put_settings(const BrowserRouteDeps& deps, Json body) {
  // What the body asks is checked before the file is read.
  std::optional<bool> enabled;
  std::optional<std::string> window;
  if (body.is_object()) {
    if (body.contains("enabled")) {
      if (!body["enabled"].is_boolean())
        co_return json_error_message_answer(400, "bad_settings", "enabled is true or false.");
      enabled = body["enabled"].get<bool>();
    }
    if (body.contains("window")) {
      const Json& value = body["window"];
      // A window that isn't a string becomes "", which fails the same test as an unknown word, so
      // both get the same 400.
      const std::string mode = value.is_string() ? value.get<std::string>() : std::string();
      if (mode != "auto" && mode != "headless" && mode != "headed")
        co_return json_error_message_answer(400, "bad_settings", "The window is auto, headless or headed.");
      window = mode;
    }
  }
  // The inner function runs on the settings just read under the file's lock and sets only what was
  // asked, so two requests changing different members at once both take effect.
  auto write = [dir = deps.data_dir, enabled, window] {
    return change_browser_settings(dir, [&](BrowserSettings& settings) {
      if (enabled) settings.enabled = *enabled;
      if (window) settings.window = *window;
    });
  };
  auto saved = co_await run_blocking(std::move(write));
  if (!saved) co_return not_saved_answer("The browser settings", saved.error());
  co_return json_answer(200, Json{{"settings", browser_settings_json(*saved)}});
}

// The lock is held through the check, the download and the final status, so a request that waited
// checks the setup as the earlier install left it.
Task<Answer> install(const BrowserRouteDeps& deps) {
  auto guard = co_await deps.install_lock->lock();
  EnvMap environment = co_await deps.environment();
  BrowserSetup setup = co_await check_browser_setup(environment, deps.device_name());
  // Tests Node.js and npx rather than setup.problem, because a missing Chromium is also a problem
  // and is the very thing this install cures. A version that can't be parsed counts as 0 and is
  // refused as too old.
  if (!setup.npx || !setup.node_version || node_major_version(*setup.node_version) < kMinNodeMajor)
    co_return json_error_message_answer(502, "install_failed", setup.problem.value_or("Node.js isn't installed."));
  CommandOptions options;
  options.environment = environment;
  options.folder = home_dir_or_root();
  options.time_limit = deps.install_limit;
  CommandOutput run = co_await run_command(*setup.npx,
                                           arg_list("--yes", std::string(kPlaywrightPackage), "install-browser", "chromium"),
                                           std::move(options));
  // The 10 minutes in the text are install_limit's default, 600000 ms; changing one calls for
  // changing the other.
  if (run.timed_out)
    co_return json_error_message_answer(502, "install_failed", "The browser's download didn't finish within 10 minutes.");
  if (run.error && run.code == -1) co_return json_error_message_answer(502, "install_failed", *run.error);
  // Made before the exit code is tested because the success answer and the failure text both carry
  // it.
  const std::string output = installer_output_text(run.stdout, run.stderr);
  if (run.code != 0)
    co_return json_error_message_answer(502, "install_failed", "The browser's installer failed: " + output);
  // Checked anew, since `setup` was taken before the download and would still show the browser as
  // missing.
  Json status = co_await status_json(deps);
  co_return json_answer(200, Json{{"ok", true}, {"output", output}, {"status", std::move(status)}});
}

// No session means every profile. Both branches wait for the removal to finish, so a removal may
// refer to its caller's locals.
Task<void> remove_profiles(const BrowserRouteDeps& deps, std::optional<std::string> session, std::function<void()> removal) {
  if (deps.with_browsers_stopped) {
    co_await deps.with_browsers_stopped(std::move(session), std::move(removal));
  } else {
    co_await run_blocking(std::move(removal));
  }
}

}  // namespace

// Standard error is put after standard output, so its lines are the ones most likely to survive
// the cut.
std::string installer_output_text(std::string_view out, std::string_view err) {
  const std::string all = std::string(out) + std::string(err);
  std::vector<std::string_view> kept;
  for (std::string_view line : split_keeping_empty(all, '\n'))
    if (!trim_unicode(line).empty()) kept.push_back(line);
  std::string text;
  // With 6 non-blank lines this is 2 and the third to sixth are kept. With 4 or fewer it is 0; the
  // test keeps the unsigned subtraction from wrapping round.
  std::size_t first = kept.size() > 4 ? kept.size() - 4 : 0;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) text += "\n";
    text.append(kept[i]);
  }
  return text;
}

Task<Answer> route_browser_api(const BrowserRouteDeps& deps, std::string method, std::string path, Json body) {
  // Compiled once, on first use. The id can't hold a slash or a dot, and its shape must stay in
  // step with is_profile_id, which silently ignores an id it doesn't accept.
  static const RE2 profile_path(R"(^/api/browser/profiles/([A-Za-z0-9_-]{1,80})$)");
  if (path == "/api/browser" && method == "GET") {
    auto read = [dir = deps.data_dir] { return show_browser_settings(dir); };
    ShownBrowserSettings shown = co_await run_blocking(std::move(read));
    Json status = co_await status_json(deps);
    Json profiles = co_await profiles_json(deps);
    Json out = Json::object();
    out["settings"] = browser_settings_json(shown.settings);
    // A read error comes before the notice of a damaged file set aside; with neither, the member
    // is null rather than absent.
    auto notice = shown.not_read ? shown.not_read : set_aside_notice(browser_settings_path(deps.data_dir));
    out["notice"] = notice ? Json(*notice) : Json(nullptr);
    out["status"] = std::move(status);
    out["profiles"] = std::move(profiles);
    out["package"] = std::string(kPlaywrightPackage);
    out["server"] = "pcst_browser";
    co_return json_answer(200, std::move(out));
  }
  if (path == "/api/browser" && method == "PUT") co_return co_await put_settings(deps, std::move(body));
  if (path == "/api/browser/status" && method == "GET") {
    Json status = co_await status_json(deps);
    Json profiles = co_await profiles_json(deps);
    co_return json_answer(200, Json{{"status", std::move(status)}, {"profiles", std::move(profiles)}});
  }
  if (path == "/api/browser/install" && method == "POST") co_return co_await install(deps);
  if (path == "/api/browser/profiles" && method == "DELETE") {
    Result<std::size_t> removed = 0;
    // Writes into this coroutine's `removed` by reference, so the removal has to be awaited before
    // the result is looked at.
    std::function<void()> removal = [&removed, dir = deps.data_dir] { removed = delete_all_browser_profiles(dir); };
    co_await remove_profiles(deps, std::nullopt, std::move(removal));
    if (!removed) co_return not_saved_answer("The browser profiles' removal", removed.error());
    co_return json_answer(200, Json{{"removed", *removed}});
  }
  std::string id;
  if (method == "DELETE" && RE2::FullMatch(path, profile_path, &id)) {
    // The deletion reports no result, so deleting a profile that is already gone is also answered
    // with ok.
    std::function<void()> removal = [dir = deps.data_dir, id] { delete_browser_profile(dir, id); };
    co_await remove_profiles(deps, id, std::move(removal));
    co_return json_answer(200, Json{{"ok", true}});
  }
  // A known path with a method it doesn't take ends here as well, as a 404 and not a 405.
  co_return not_found();
}

}  // namespace ax
