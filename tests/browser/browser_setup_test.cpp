// The setup check, the child's environment, folders, preferences and
// command line, the settings file, the profile list and the routes.
#include <gtest/gtest.h>

#include "browser/browser_routes.hpp"
#include "browser/browser_setup.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// A shell script standing in for a program.
void put_script(const fs::path& file, const std::string& body) {
  // Writing the same name again replaces the script, which is how the tests below change the Node
  // version between two checks.
  test::write_text(file, "#!/bin/sh\n" + body + "\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(file, fs::perms::owner_all);
}

TEST(BrowserSetup, NodeMajorVersions) {
  // Any leading v is skipped, even two, and the digits up to the first other character are read:
  // vv16.1 gives 16. Text with no number at that point gives 0, and so does a number too large for
  // 64 bits, instead of wrapping round to a false version.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"v20.20.2", 20}, {"18.0.0", 18}, {"vv16.1", 16}, {"", 0}, {"v", 0}, {"-3.1", 0}, {"x18", 0},
      {"99999999999999999999999.1", 0}, {"v22", 22}};
  for (const auto& [text, major] : cases) EXPECT_EQ(node_major_version(text), major) << text;
}

TEST(BrowserSetup, TheChildEnvironmentLosesClaudesSettings) {
  EnvMap in = {{"ANTHROPIC_API_KEY", "k"}, {"CLAUDE_CODE_X", "1"}, {"PLAYWRIGHT_MCP_PORT", "1"}, {"DEBUG", "*"},
               {"NODE_OPTIONS", "--x"}, {"MCP_CLIENT_SECRET", "s"}, {"PATH", "/bin"}, {"CLAUDE_CONFIG_DIR", "/c"},
               {"PLAYWRIGHT_BROWSERS_PATH", "/pw"}};
  // The filter is finer than a match on the first word: CLAUDE_CONFIG_DIR stays though
  // CLAUDE_CODE_X goes, and PLAYWRIGHT_BROWSERS_PATH stays though PLAYWRIGHT_MCP_PORT goes.
  EXPECT_EQ(filter_browser_environment(in),
            (EnvMap{{"CLAUDE_CONFIG_DIR", "/c"}, {"PATH", "/bin"}, {"PLAYWRIGHT_BROWSERS_PATH", "/pw"}}));
}

TEST(BrowserSetup, PreferencesKeepTheirOtherMembers) {
  // The three members cover three treatments: profile is an object and gains settings beside its
  // name, history is a number and is replaced by an object, and extensions is left as it was.
  Json out = browser_preferences(Json::parse(R"({"profile":{"name":"x"},"history":3,"extensions":{"a":1}})"));
  EXPECT_EQ(out["profile"], Json::parse(R"({"name":"x","password_manager_enabled":false,"password_manager_leak_detection":false})"));
  EXPECT_EQ(out["history"], Json::parse(R"({"saving_disabled":true})"));
  EXPECT_EQ(out["extensions"], Json::parse(R"({"a":1})"));
  EXPECT_EQ(out["autofill"], Json::parse(R"({"enabled":false,"profile_enabled":false,"credit_card_enabled":false})"));
  EXPECT_EQ(out["credentials_enable_service"], false);
  // Preferences whose root is not an object are treated as having no members, so the settings are
  // still written.
  EXPECT_EQ(browser_preferences(Json::array())["history"], Json::parse(R"({"saving_disabled":true})"));
}

TEST(BrowserSetup, TheCommandLineHasHeadlessOnlyWhenAsked) {
  auto headed = browser_child_arguments(false, "/p", "/p/out");
  auto headless = browser_child_arguments(true, "/p", "/p/out");
  EXPECT_EQ(headed.size(), 22u);
  EXPECT_EQ(headless.size(), 23u);
  EXPECT_EQ(std::count(headed.begin(), headed.end(), "--headless"), 0);
  // The flag is inserted among the others, not added at the end, so arguments after it move up by
  // one place in the headless form.
  EXPECT_EQ(headless[5], "--headless");
  // The exact package version is part of the command. The recorded tool list and the Chromium
  // build named by the setup check go with it, so look at all three when changing it.
  EXPECT_EQ(headed[2], "@playwright/mcp@0.0.85");
  EXPECT_EQ(headed.back(), "--no-webmcp");
}

TEST(BrowserSetup, TheCheckNamesWhatIsMissing) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  auto script = [&](const std::string& name, const std::string& body) { put_script(dir / "bin" / name, body); };
  // npx is present throughout, which leaves the Node version and the browser folders as the things
  // that vary.
  script("npx", "exit 0");
  script("node", "echo v16.4.0");
  // PATH holds just the test's folder, so a Node.js installed on the machine cannot be picked up.
  // The scripts get by with echo, which the shell has built in.
  EnvMap env = {{"PATH", (dir / "bin").string()}, {"PLAYWRIGHT_BROWSERS_PATH", (dir / "pw").string()}};
  BrowserSetup old = test::run_task(check_browser_setup(env, "studio"));
  ASSERT_TRUE(old.problem);
  EXPECT_EQ(*old.problem, "Node.js v16.4.0 on studio is too old: Pelorcast's browser runs Microsoft's Playwright MCP "
                          "(@playwright/mcp@0.0.85) with Node.js 18 or later.");
  // 20 passes the minimum of 18, so the check goes on to its next question, the browser folders.
  script("node", "echo v20.1.0");
  BrowserSetup missing = test::run_task(check_browser_setup(env, "studio"));
  EXPECT_EQ(*missing.problem, "Chromium for Playwright (build 1254) isn't installed on studio (looked in " +
                                  (dir / "pw").string() + ").");
  // Empty folders with the right build number are enough: the check looks for the folders and does
  // not start a browser.
  fs::create_directories(dir / "pw" / "chromium-1254");
  fs::create_directories(dir / "pw" / "chromium_headless_shell-1254");
  BrowserSetup ready = test::run_task(check_browser_setup(env, "studio"));
  EXPECT_FALSE(ready.problem);
  EXPECT_EQ(browser_status_json(ready)["nodeVersion"], "v20.1.0");
  // A value of 0 is not taken as a path; the folder falls back to the usual one under HOME.
  env["PLAYWRIGHT_BROWSERS_PATH"] = "0";
  env["HOME"] = (dir / "home").string();
  EXPECT_EQ(test::run_task(check_browser_setup(env, "studio")).browsers_dir, (dir / "home" / ".cache" / "ms-playwright").string());
  // No HOME is given either, and the missing Node.js is still the problem that gets reported.
  EnvMap bare = {{"PATH", "/nowhere"}};
  EXPECT_TRUE(test::run_task(check_browser_setup(bare, "studio")).problem->starts_with("Node.js isn't installed on studio"));
}

TEST(BrowserSetup, BrowsersFolderOfEachSystem) {
  using P = HostPlatform;
  struct Case {
    EnvMap env;
    P form;
    std::string want;
  };
  // When the environment has no HOME, the expected folder is built from the home directory of the
  // process running the test.
  const std::string host_home = home_dir_or_root();
  // XDG_CACHE_HOME moves the folder on Linux and is ignored on macOS, while an explicit
  // PLAYWRIGHT_BROWSERS_PATH such as /opt/pw is used as it stands, with no ms-playwright added.
  const Case cases[] = {
      {{{"HOME", "/Users/ann"}}, P::macos, "/Users/ann/Library/Caches/ms-playwright"},
      {{{"HOME", "/Users/ann"}, {"PLAYWRIGHT_BROWSERS_PATH", "0"}}, P::macos, "/Users/ann/Library/Caches/ms-playwright"},
      {{{"HOME", "/Users/ann"}, {"PLAYWRIGHT_BROWSERS_PATH", ""}}, P::macos, "/Users/ann/Library/Caches/ms-playwright"},
      {{{"HOME", "/Users/ann"}, {"PLAYWRIGHT_BROWSERS_PATH", "/opt/pw"}}, P::macos, "/opt/pw"},
      {{{"HOME", "/Users/ann"}, {"XDG_CACHE_HOME", "/c"}}, P::macos, "/Users/ann/Library/Caches/ms-playwright"},
      {{}, P::macos, (fs::path(host_home) / "Library/Caches/ms-playwright").string()},
      {{{"HOME", "/home/ann"}}, P::linux_desktop, "/home/ann/.cache/ms-playwright"},
      {{{"HOME", "/home/ann"}, {"XDG_CACHE_HOME", "/c"}}, P::linux_desktop, "/c/ms-playwright"},
      {{{"PLAYWRIGHT_BROWSERS_PATH", "0"}}, P::linux_desktop, (fs::path(host_home) / ".cache/ms-playwright").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(playwright_browsers_folder(c.env, c.form), c.want) << c.want;
}

// The macOS form of the check: Library/Caches and the macOS fix.
TEST(BrowserSetup, MacosCheck) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  auto script = [&](const std::string& name, const std::string& body) { put_script(dir / "bin" / name, body); };
  // One text serves both for a Node.js that is too old and for one that is absent, so both ends of
  // the test compare with it.
  const std::string fix = "Install Node.js from https://nodejs.org/en/download (or `brew install node`), then try again.";
  script("npx", "exit 0");
  script("node", "echo v16.20.2");
  EnvMap env = {{"PATH", (dir / "bin").string()}, {"HOME", (dir / "home").string()}};
  // The platform is passed in, so the macOS rules can be tested on any host.
  BrowserSetup old = test::run_task(check_browser_setup(env, "Studio", HostPlatform::macos));
  ASSERT_TRUE(old.problem);
  EXPECT_NE(old.problem->find("is too old"), std::string::npos) << *old.problem;
  EXPECT_EQ(old.fix, fix);

  script("node", "echo v22.3.0");
  const fs::path caches = dir / "home" / "Library" / "Caches" / "ms-playwright";
  BrowserSetup missing = test::run_task(check_browser_setup(env, "Studio", HostPlatform::macos));
  EXPECT_EQ(missing.browsers_dir, caches.string());
  EXPECT_EQ(*missing.problem, "Chromium for Playwright (build 1254) isn't installed on Studio (looked in " +
                                  caches.string() + ").");
  fs::create_directories(caches / "chromium-1254");
  fs::create_directories(caches / "chromium_headless_shell-1254");
  EXPECT_FALSE(test::run_task(check_browser_setup(env, "Studio", HostPlatform::macos)).problem);
  // The environment and the folders are the same as in the line before; the platform alone changes
  // the answer.
  EXPECT_TRUE(test::run_task(check_browser_setup(env, "Studio", HostPlatform::linux_desktop)).problem)
      << "Linux looks under .cache";

  // A folder of its own: Chromium is looked for there and nowhere else.
  env["PLAYWRIGHT_BROWSERS_PATH"] = (dir / "pw").string();
  // The usual folder still holds the Chromium made above, but the override points to a folder that
  // was never created, so the check must fail.
  BrowserSetup elsewhere = test::run_task(check_browser_setup(env, "Studio", HostPlatform::macos));
  EXPECT_FALSE(elsewhere.chromium);
  EXPECT_EQ(*elsewhere.problem, "Chromium for Playwright (build 1254) isn't installed on Studio (looked in " +
                                    (dir / "pw").string() + ").");

  BrowserSetup none = test::run_task(check_browser_setup({{"PATH", "/nowhere"}}, "Studio", HostPlatform::macos));
  EXPECT_TRUE(none.problem->starts_with("Node.js isn't installed on Studio")) << *none.problem;
  EXPECT_EQ(none.fix, fix);
}

TEST(BrowserSetup, SettingsReadAsTheirDefaultsUnlessWellFormed) {
  test::TempDir dir;
  // The flag tells whether the file's values are kept. A member given twice, a wrong type or a
  // capital letter in the window rejects the whole file: with enabled set to "no", the valid
  // "headed" is lost too.
  const std::pair<const char*, bool> cases[] = {
      {R"({"enabled":false,"window":"headed"})", true}, {R"({"enabled":false,"enabled":false,"window":"headed"})", false},
      {R"({"enabled":"no","window":"headed"})", false}, {R"({"enabled":false,"window":"Headed"})", false}, {"[]", false}};
  for (const auto& [text, kept] : cases) {
    test::write_text(browser_settings_path(dir.path()), text);
    BrowserSettings s = read_browser_settings(dir.path()).value();
    // Kept files say false and the default is true, so the expected value is the opposite of the
    // flag.
    EXPECT_EQ(s.enabled, !kept) << text;
    EXPECT_EQ(s.window, kept ? "headed" : "auto") << text;
  }
  // The saved text is indented by two spaces and has no newline at its end.
  EXPECT_EQ(browser_settings_text(BrowserSettings{false, "headless"}), "{\n  \"enabled\": false,\n  \"window\": \"headless\"\n}");
}

TEST(BrowserSetup, ProfilesListNewestFirstAndDeleteOnlyGoodIds) {
  test::TempDir dir;
  for (const char* id : {"old", "new", "mid"}) test::put_text(session_browser_dir(dir.path(), id) / "f", "1234");
  auto set_time = [&](const char* id, int hours) {
    // The time is set on the profile's directory after its file was written, because creating a
    // file inside would move the directory's time to now.
    fs::last_write_time(session_browser_dir(dir.path(), id), fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  set_time("old", 30);
  set_time("mid", 20);
  set_time("new", 1);
  // The ages are 1, 20 and 30 hours, so the order must be new, mid, old, which is neither the
  // order of creation nor that of the alphabet.
  Json listed = list_browser_profiles(dir.path());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["session"], "new");
  EXPECT_EQ(listed[2]["session"], "old");
  // The size is the four bytes of the file inside, not the space of the directory itself.
  EXPECT_EQ(listed[0]["size"], 4);
  // This id would lead out of the folder of profiles. It is ignored without an error, so the count
  // below falls from 3 to 2 through mid alone.
  delete_browser_profile(dir.path(), "../x");
  delete_browser_profile(dir.path(), "mid");
  EXPECT_EQ(list_browser_profiles(dir.path()).size(), 2u);
  EXPECT_EQ(delete_all_browser_profiles(dir.path()), 2u);
  EXPECT_EQ(list_browser_profiles(dir.path()), Json::array());
}

TEST(BrowserRoutes, InstallerOutputIsItsLastFourLines) {
  // The two texts are joined in order and blank lines dropped, leaving a, b, c, d and e; the last
  // four remain, and b keeps its leading space.
  EXPECT_EQ(installer_output_text("a\n\n b\nc\n", "  \nd\ne\n"), " b\nc\nd\ne");
  EXPECT_EQ(installer_output_text("", ""), "");
}

TEST(BrowserRoutes, SettingsAreCheckedAndOtherPathsNotFound) {
  test::TempDir dir;
  BrowserRouteDeps deps;
  deps.data_dir = dir.path();
  // No program can be found on this PATH, which makes the install request at the end fail in the
  // same way on any machine.
  deps.environment = []() -> Task<EnvMap> { co_return EnvMap{{"PATH", "/nowhere"}}; };
  deps.device_name = [] { return std::string("studio"); };
  auto call = [&](const char* method, const char* path, Json body = Json::object()) {
    return test::run_task(route_browser_api(deps, method, path, std::move(body)));
  };
  // The string "true" is refused: the value must be a JSON boolean. The window names on the next
  // line must likewise match in their exact case.
  EXPECT_EQ(call("PUT", "/api/browser", Json{{"enabled", "true"}}).body["message"], "enabled is true or false.");
  EXPECT_EQ(call("PUT", "/api/browser", Json{{"window", "Auto"}}).body["message"], "The window is auto, headless or headed.");
  // Members left out of the body keep their values, and the answer carries the full settings.
  EXPECT_EQ(call("PUT", "/api/browser", Json{{"window", "headed"}}).body["settings"],
            Json::parse(R"({"enabled":true,"window":"headed"})"));
  // An empty body changes nothing, so this also shows that the window from the request before was
  // saved.
  EXPECT_EQ(call("PUT", "/api/browser", Json::object()).body["settings"], Json::parse(R"({"enabled":true,"window":"headed"})"));
  // A wrong method and a malformed profile id, whether it has a dot or is too long, get the same
  // answer as an unknown path.
  for (auto [method, path] : {std::pair{"GET", "/api/browser/profiles"}, std::pair{"DELETE", "/api/browser/profiles/a.b"},
                              std::pair{"DELETE", "/api/browser/profiles/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                              std::pair{"POST", "/api/browser"}}) {
    Answer a = call(method, path);
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_EQ(a.body["error"], "not_found");
  }
  // The route reports the setup check's own words as its message, with status 502, when Node.js is
  // missing.
  Answer refused = call("POST", "/api/browser/install");
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body["message"].get<std::string>().starts_with("Node.js isn't installed on studio")) << refused.body;
}

}  // namespace
}  // namespace ax
