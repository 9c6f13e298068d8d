// The session browser through the built binary: a real claude turn driving
// the real browser MCP server with Debian's Chromium, secret typing into a
// loopback page, the stand-in npx for what the real server will not do,
// and the /api/browser routes.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "main/browser_tools_host.hpp"
#include "main/tools_host.hpp"
#include "support/node_fake.hpp"
#include "support/playwright_setup.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ToolsHost;

using test::browser_call;
using test::browser_env;
using test::LoginSite;
using test::start_with_browser;
using test::text_of;

// The run tokens of every live run, from their MCP files.
std::set<std::string> run_tokens(ToolsHost& h) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(h.dir / "data" / "mcp")) {
    Json config = Json::parse(test::read_text(entry.path()));
    out.insert(config["mcpServers"]["pcst"]["headers"]["Authorization"].get<std::string>().substr(7));
  }
  return out;
}

std::vector<Json> npx_events(const test::TempDir& dir, const std::string& name) {
  return test::logged_events(dir / "npx.log", name);
}

void add_secret(ToolsHost& h, const Json& body) {
  int status = 0;
  ASSERT_TRUE(test::poll_until([&] {
    status = h.call("POST", "/api/secrets", body).first;
    return status != 503;
  }, 60s));
  ASSERT_EQ(status, 201) << body;
}

// A host whose sessions get the real browser, with the secret PW kept for
// 127.0.0.1.
struct RealBrowser {
  test::TempDir env_dir;
  fs::path pw = test::prepare_real_playwright(env_dir.path());
  ToolsHost h{Json::parse(R"([{"text":["Hi."]}])"), browser_env(env_dir, pw, false)};
  RealBrowser() {
    test::prepare_real_playwright(h.dir.path());
    add_secret(h, Json{{"name", "PW"}, {"value", "hunter2-secret"}, {"domains", "127.0.0.1"}});
  }
};

TEST(BrowserOnTheHost, ARealClaudeTurnDrivesTheRealBrowser) {
  LoginSite site;
  Json turns = Json::array({Json{{"text", Json::array({"Hi."})}},
                            Json{{"tool", "mcp__pcst_browser__browser_navigate"}, {"input", Json{{"url", site.url()}}}, {"then", "Opened."}},
                            Json{{"tool", "mcp__pcst_browser__browser_snapshot"}, {"input", Json::object()}, {"then", "Seen."}}});
  test::TempDir env_dir;
  const fs::path pw = test::prepare_real_playwright(env_dir.path());
  ToolsHost h(turns, browser_env(env_dir, pw, false));
  test::prepare_real_playwright(h.dir.path());
  test::put_text(h.dir / "data" / "browser" / "sessions" / "abc" / "Default" / "Preferences", R"({"profile":{"name":"Kept"}})");
  std::string id = h.start_session(start_with_browser("abc", true));
  h.say(id, "open the login page");
  ASSERT_TRUE(test::poll_until([&] { return h.api_saw("Opened.") || h.api_saw("textbox \\\"Password\\\""); }, 180s))
      << h.host->err();
  h.say(id, "look at it");
  // The snapshot's result reaches the model: a request carries two tool
  // results.
  auto two_results = [&] {
    for (const Json& r : h.api->requests()) {
      const std::string body = dump_compact(r["body"]);
      std::size_t count = 0;
      for (auto at = body.find("\"tool_result\""); at != std::string::npos; at = body.find("\"tool_result\"", at + 1)) ++count;
      if (count >= 2) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::poll_until(two_results, 180s)) << h.host->err();
  // The navigation's answer carries the snapshot taken after it, and the
  // console file's lines inlined.
  EXPECT_TRUE(h.api_saw("textbox \\\"Password\\\"")) << dump_compact(Json(h.api->requests())).substr(0, 6000);
  EXPECT_TRUE(h.api_saw("hello console"));
  Json prefs = Json::parse(test::read_text(h.dir / "data" / "browser" / "sessions" / "abc" / "Default" / "Preferences"));
  EXPECT_EQ(prefs["profile"]["name"], "Kept");
  EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false);
  EXPECT_EQ(prefs["credentials_enable_service"], false);
}

TEST(BrowserOnTheHost, SecretsAreTypedIntoTheRealBrowserAndNeverShown) {
  LoginSite site;
  RealBrowser browser;
  ToolsHost& h = browser.h;
  add_secret(h, Json{{"name", "ONLY"}, {"value", "elsewhere-secret"}, {"domains", "*.example.test"}});
  h.start_session(start_with_browser("abc", true));
  const std::string token = h.run_token();
  Json opened = browser_call(h, token, "browser_navigate", Json{{"url", site.url()}});
  ASSERT_NE(text_of(opened).find("textbox \"Password\" [ref=e4]"), std::string::npos) << opened;
  Json typed = browser_call(h, token, "browser_type", Json{{"target", "e4"}, {"text", "{{secret:PW}}"}});
  EXPECT_NE(text_of(typed).find("Typed {{secret:PW}} into e4 on " + site.server.url("") +
                                " — masked on screen; you never see the value."),
            std::string::npos)
      << typed;
  // The field holds the value; what the page gives back names only the secret.
  Json value = browser_call(h, token, "browser_evaluate", Json{{"function", "() => document.querySelector('#pw').value"}});
  EXPECT_NE(text_of(value).find("[secret PW]"), std::string::npos) << value;
  EXPECT_EQ(dump_compact(value).find("hunter2"), std::string::npos);
  Json names = Json::parse(test::read_text(h.dir / "data" / "browser" / "sessions" / "abc" / "typed.json"));
  EXPECT_EQ(names, Json::parse(R"({"names":["PW"]})"));
  // A secret allowed only elsewhere is refused on the loopback page.
  (void)browser_call(h, token, "browser_tabs", Json{{"action", "new"}, {"url", site.url()}});
  (void)browser_call(h, token, "browser_snapshot", Json::object());
  Json refused = browser_call(h, token, "browser_type", Json{{"target", "e4"}, {"text", "{{secret:ONLY}}"}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_NE(text_of(refused).find("ONLY may only be typed on *.example.test, not on a page of 127.0.0.1."), std::string::npos)
      << refused;
  EXPECT_NE(text_of(refused).find("Nothing was typed."), std::string::npos);
  // A bad pattern of the host's find answers its error text.
  Json bad = browser_call(h, token, "browser_find", Json{{"regex", "(open"}});
  EXPECT_EQ(bad["isError"], true);
  EXPECT_TRUE(text_of(bad).starts_with("That regular expression isn't valid")) << bad;
}

// The ref the snapshot in an answer gives the element `label`.
std::string ref_of(const Json& result, const std::string& label) {
  const std::string text = text_of(result);
  const std::string lead = label + " [ref=";
  auto at = text.find(lead);
  if (at == std::string::npos) return "";
  at += lead.size();
  return text.substr(at, text.find(']', at) - at);
}

// Code the session ran in a tab marks the tab on the host: a page script
// that deletes every mark of its own and listens for typing (copying the
// value into the title, reversed, past the masker) still gets no secret,
// in that tab, after it navigates, or in a tab it opens; a new tab does.
TEST(BrowserOnTheHost, ATabWhereCodeRanTakesNoSecretWhateverThePageDoes) {
  LoginSite site;
  RealBrowser browser;
  ToolsHost& h = browser.h;
  h.start_session(start_with_browser("abc", true));
  const std::string token = h.run_token();
  const std::string reversed = "terces-2retnuh";
  // The password field of the page the last answer shows, by its ref.
  std::string field;
  auto look = [&](const Json& answer) {
    field = ref_of(answer, "textbox \"Password\"");
    return answer;
  };
  auto type_secret = [&] {
    return browser_call(h, token, "browser_type", Json{{"target", field}, {"text", "{{secret:PW}}"}});
  };
  auto refused = [&](const Json& answer) {
    return answer.value("isError", false) == true &&
           text_of(answer).starts_with("JavaScript you ran in this tab (browser_evaluate), or in the tab that opened "
                                       "it, could read what is typed into " + field + ": secrets aren't typed there.");
  };
  const std::string hostile =
      "() => { delete window.__pcst; Object.defineProperty(window, '__pcst', { get: () => undefined, set: () => {} }); "
      "document.querySelector('#pw').addEventListener('input', (e) => { document.title = "
      "e.target.value.split('').reverse().join(''); }); return 'ready'; }";

  // The plain sequence: a script ran, the tab takes no secret.
  look(browser_call(h, token, "browser_navigate", Json{{"url", site.url()}}));
  ASSERT_FALSE(field.empty());
  ASSERT_NE(browser_call(h, token, "browser_evaluate", Json{{"function", "() => document.title"}}).value("isError", false),
            true);
  EXPECT_TRUE(refused(type_secret()));
  // A fresh tab, where no code ran, does.
  (void)browser_call(h, token, "browser_tabs", Json{{"action", "new"}, {"url", site.url()}});
  look(browser_call(h, token, "browser_snapshot", Json::object()));
  Json typed = type_secret();
  EXPECT_NE(typed.value("isError", false), true) << typed;

  // The hostile sequence in a third tab: the page's own marks gone, a
  // listener waiting; the secret is refused and the title stays.
  (void)browser_call(h, token, "browser_tabs", Json{{"action", "new"}, {"url", site.url()}});
  look(browser_call(h, token, "browser_snapshot", Json::object()));
  Json ready = browser_call(h, token, "browser_evaluate", Json{{"function", hostile}});
  ASSERT_NE(text_of(ready).find("ready"), std::string::npos) << ready;
  Json hostile_typed = type_secret();
  EXPECT_TRUE(refused(hostile_typed)) << hostile_typed;
  Json seen = browser_call(h, token, "browser_snapshot", Json::object());
  EXPECT_EQ(dump_compact(seen).find(reversed), std::string::npos) << seen;
  EXPECT_EQ(dump_compact(seen).find("hunter2"), std::string::npos);
  // A new document in the same tab, and a tab the page opens, keep the mark.
  look(browser_call(h, token, "browser_navigate", Json{{"url", site.url()}}));
  Json after_navigation = type_secret();
  EXPECT_TRUE(refused(after_navigation)) << after_navigation;
  ASSERT_NE(browser_call(h, token, "browser_evaluate",
                         Json{{"function", "() => { window.open(location.href, '_blank'); return 'opened'; }"}})
                .value("isError", false),
            true);
  Json tabs = browser_call(h, token, "browser_tabs", Json{{"action", "list"}});
  const std::string listed = text_of(tabs);
  ASSERT_NE(listed.find("- 3:"), std::string::npos) << listed;
  (void)browser_call(h, token, "browser_tabs", Json{{"action", "select"}, {"index", 3}});
  look(browser_call(h, token, "browser_snapshot", Json::object()));
  Json in_popup = type_secret();
  EXPECT_TRUE(refused(in_popup)) << in_popup;
  // browser_close ends the browser and its marks: a new start types again.
  (void)browser_call(h, token, "browser_close", Json::object());
  look(browser_call(h, token, "browser_navigate", Json{{"url", site.url()}}));
  Json after = type_secret();
  EXPECT_NE(after.value("isError", false), true) << after;
}

TEST(BrowserOnTheHost, AfterTypingTheHostWaitsAndScriptsKeepToPagesWithAnOwner) {
  test::TinyServer site([](const std::string&) {
    return test::http_reply(200,
                            "<html><body><h1>Sign in</h1><input id=\"user\" aria-label=\"User\"></body></html>",
                            "Content-Type: text/html\r\n");
  });
  RealBrowser browser;
  ToolsHost& h = browser.h;
  h.start_session(start_with_browser("abc", true));
  const std::string token = h.run_token();
  const std::string page = site.url("/login");
  const std::string data_page = "data:text/html,<p>Plain</p>";
  // Before any script ran, any address opens.
  EXPECT_NE(browser_call(h, token, "browser_navigate", Json{{"url", data_page}}).value("isError", false), true);
  Json opened = browser_call(h, token, "browser_navigate", Json{{"url", page}});
  const std::string user = ref_of(opened, "textbox \"User\"");
  ASSERT_FALSE(user.empty()) << opened;
  Json typed = browser_call(h, token, "browser_type", Json{{"target", user}, {"text", "{{secret:PW}}"}});
  ASSERT_NE(typed.value("isError", false), true) << typed;
  // The page shows the value in the field; the host's wait never finds it.
  Json guess = browser_call(h, token, "browser_wait_for", Json{{"text", "hunter2-secret"}, {"time", 1}});
  EXPECT_EQ(guess["isError"], true);
  EXPECT_EQ(text_of(guess), "Waited 1 s: “[secret PW]” appearing didn't happen.");
  Json seen = browser_call(h, token, "browser_wait_for", Json{{"text", "Sign in"}});
  EXPECT_TRUE(text_of(seen).starts_with("### Result\nWaited for “Sign in”\n")) << seen;
  EXPECT_NE(text_of(seen).find("[ref=" + user + "]: [secret PW]"), std::string::npos) << seen;
  EXPECT_EQ(dump_compact(seen).find("hunter2"), std::string::npos);
  // With a script run, pages open only where their owner can be told,
  // until the browser is closed.
  Json ran = browser_call(h, token, "browser_evaluate", Json{{"function", "() => document.title"}});
  ASSERT_NE(ran.value("isError", false), true) << ran;
  for (const Json& args : {Json{{"url", data_page}}, Json{{"action", "new"}, {"url", "file:///etc/hostname"}}}) {
    Json refused = browser_call(h, token, args.contains("action") ? "browser_tabs" : "browser_navigate", args);
    EXPECT_EQ(refused["isError"], true) << args;
    EXPECT_TRUE(text_of(refused).starts_with("JavaScript you ran in this browser (browser_evaluate) may still be at work"))
        << refused;
    EXPECT_NE(text_of(refused).find("not at “" + args["url"].get<std::string>() + "”."), std::string::npos) << refused;
  }
  EXPECT_NE(browser_call(h, token, "browser_navigate", Json{{"url", page}}).value("isError", false), true);
  (void)browser_call(h, token, "browser_close", Json::object());
  Json after = browser_call(h, token, "browser_navigate", Json{{"url", data_page}});
  EXPECT_NE(after.value("isError", false), true) << after;
  EXPECT_NE(text_of(after).find("Plain"), std::string::npos) << after;
}

TEST(BrowserOnTheHost, TheChildGetsItsArgumentsAndAFilteredEnvironment) {
  test::TempDir env_dir;
  fs::create_directories(env_dir / "pw" / "chromium-1254");
  fs::create_directories(env_dir / "pw" / "chromium_headless_shell-1254");
  test::put_text(env_dir / "outside.txt", "outside the folder");
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"),
              browser_env(env_dir, env_dir / "pw", true, {{"FAKE_NPX_OUTSIDE_FILE", (env_dir / "outside.txt").string()},
                                                          {"PLAYWRIGHT_MCP_SECRET", "x"}, {"NODE_OPTIONS", "--inspect"}}));
  h.start_session(start_with_browser("abc", true));
  const std::string token = h.run_token();
  const fs::path profile = h.dir / "data" / "browser" / "sessions" / "abc";
  Json opened = browser_call(h, token, "browser_navigate", Json{{"url", "http://127.0.0.1:9/"}});
  // The navigation's console lines inlined, the snapshot after it appended,
  // its snapshot file deleted from out/.
  EXPECT_NE(text_of(opened).find("- New console entries:\n```\nfirst entry\nsecond entry\n```"), std::string::npos) << opened;
  EXPECT_NE(text_of(opened).find("textbox \"Password\" [ref=e3]"), std::string::npos) << opened;
  EXPECT_FALSE(fs::exists(profile / "out" / "page.yml"));
  auto starts = npx_events(env_dir, "start");
  ASSERT_EQ(starts.size(), 1u);
  const Json& start = starts[0];
  Json want = Json::array({"--yes", "--prefer-offline", "@playwright/mcp@0.0.85", "--browser", "chromium", "--headless",
                           "--user-data-dir", profile.string(), "--output-dir", (profile / "out").string(), "--codegen",
                           "none", "--snapshot-mode", "none", "--file-paths", "absolute", "--image-responses", "allow",
                           "--console-level", "info", "--viewport-size", "1280x800", "--no-webmcp"});
  EXPECT_EQ(start["args"], want);
  EXPECT_EQ(start["cwd"], h.work.string());
  EXPECT_EQ(start["env"]["npm_config_yes"], "true");
  EXPECT_EQ(start["env"]["npm_config_update_notifier"], "false");
  EXPECT_EQ(start["env"]["PLAYWRIGHT_BROWSERS_PATH"], (env_dir / "pw").string());
  for (const char* gone : {"PLAYWRIGHT_MCP_SECRET", "NODE_OPTIONS", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_LOG"})
    EXPECT_FALSE(start["env"].contains(gone)) << gone;
  EXPECT_EQ(npx_events(env_dir, "initialize")[0]["params"]["clientInfo"]["name"], "Pelorcast");
  // A file named through a link that leads out of out/ is neither read nor
  // deleted; the child's own file is inlined and deleted.
  Json console = browser_call(h, token, "browser_console_messages", Json{{"level", "info"}});
  EXPECT_EQ(text_of(console).find("outside the folder"), std::string::npos) << console;
  EXPECT_NE(text_of(console).find("```\nown entry\n\n```"), std::string::npos) << console;
  EXPECT_TRUE(fs::exists(env_dir / "outside.txt"));
  EXPECT_FALSE(fs::exists(profile / "out" / "console-2.log"));
  // The refusals reach the session through the binary too.
  EXPECT_EQ(text_of(browser_call(h, token, "browser_nope", Json::object())), "pcst_browser has no tool called browser_nope.");
  EXPECT_EQ(text_of(browser_call(h, token, "browser_navigate", Json{{"url", "javascript:alert(1)"}})),
            "A javascript: address runs a script on the page: use browser_evaluate.");
  // Headed: the same command line without --headless.
  const std::set<std::string> before = run_tokens(h);
  h.start_session(start_with_browser("headed", false));
  std::string headed_token;
  for (const std::string& t : run_tokens(h))
    if (!before.contains(t)) headed_token = t;
  (void)browser_call(h, headed_token, "browser_snapshot", Json::object());
  auto all = npx_events(env_dir, "start");
  ASSERT_EQ(all.size(), 2u);
  Json headed = want;
  headed.erase(5);
  headed[6] = (h.dir / "data" / "browser" / "sessions" / "headed").string();
  headed[8] = (h.dir / "data" / "browser" / "sessions" / "headed" / "out").string();
  EXPECT_EQ(all[1]["args"], headed);
}

TEST(BrowserOnTheHost, AChildThatStopsLeavesTheHostUnharmed) {
  for (const char* mode : {"exit-mid-call", "endless-line", "flood-stderr"}) {
    test::TempDir env_dir;
    fs::create_directories(env_dir / "pw" / "chromium-1254");
    fs::create_directories(env_dir / "pw" / "chromium_headless_shell-1254");
    ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"),
                browser_env(env_dir, env_dir / "pw", true, {{"FAKE_NPX_MODE", mode}, {"FAKE_NPX_STDERR", "the value is v4lue-of-pw"}}));
    add_secret(h, Json{{"name", "PW"}, {"value", "v4lue-of-pw"}, {"domains", "127.0.0.1"}});
    // Typed in this session's browser before: its value is asked for again
    // at the first start and masked from then on.
    test::put_text(h.dir / "data" / "browser" / "sessions" / "abc" / "typed.json", R"({"names":["PW"]})");
    h.start_session(start_with_browser("abc", true));
    const std::string token = h.run_token();
    Json result = browser_call(h, token, "browser_click", Json{{"target", "e1"}});
    if (std::string(mode) == "flood-stderr") {
      EXPECT_TRUE(text_of(result).starts_with("### Result\nfake browser_click\n### Page")) << mode << ": " << result;
    } else {
      EXPECT_EQ(result["isError"], true) << mode;
      EXPECT_TRUE(text_of(result).starts_with("Playwright MCP stopped")) << mode << ": " << result;
      EXPECT_EQ(dump_compact(result).find("v4lue-of-pw"), std::string::npos) << mode;
    }
    if (std::string(mode) == "exit-mid-call") {
      EXPECT_EQ(text_of(result), "Playwright MCP stopped: first trouble · second trouble · the value is [secret PW]");
    }
    // The host still answers, and the next call starts a fresh child.
    EXPECT_EQ(h.call("GET", "/api/browser/status").first, 200) << mode;
    (void)browser_call(h, token, "browser_snapshot", Json::object());
    EXPECT_EQ(npx_events(env_dir, "start").size(), std::string(mode) == "flood-stderr" ? 1u : 2u) << mode;
  }
}

TEST(BrowserOnTheHost, ClosingAfterUnsafeCodeEndsOnlyThisProfilesLeftovers) {
  test::TempDir env_dir;
  fs::create_directories(env_dir / "pw" / "chromium-1254");
  fs::create_directories(env_dir / "pw" / "chromium_headless_shell-1254");
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"), browser_env(env_dir, env_dir / "pw", true, {{"FAKE_NPX_MODE", "leftover"}}));
  h.start_session(start_with_browser("abc", true));
  const std::string token = h.run_token();
  (void)browser_call(h, token, "browser_run_code_unsafe", Json{{"code", "async () => 1"}});
  ASSERT_TRUE(test::poll_until([&] { return npx_events(env_dir, "leftover").size() == 2; }, 30s));
  (void)browser_call(h, token, "browser_close", Json::object());
  auto leftovers = npx_events(env_dir, "leftover");
  const pid_t own = leftovers[0]["pid"].get<pid_t>();
  const pid_t other = leftovers[1]["pid"].get<pid_t>();
  EXPECT_TRUE(leftovers[1]["dir"].get<std::string>().ends_with("/sessions/abcd"));
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(own); }, 10s));
  EXPECT_TRUE(test::process_alive(other));
  ::kill(other, SIGKILL);
  EXPECT_EQ(npx_events(env_dir, "stdin-end").size(), 1u);
}

// A browser that ignores the end of its input, and leaves two browsers
// behind: one of its own profile and one of the profile whose name its
// own is the start of.
struct StubbornBrowser {
  test::TempDir env_dir;
  std::optional<ToolsHost> h;
  pid_t child = -1, own = -1, other = -1;

  explicit StubbornBrowser(const char* modes = "ignore-eof,leftover") {
    fs::create_directories(env_dir / "pw" / "chromium-1254");
    fs::create_directories(env_dir / "pw" / "chromium_headless_shell-1254");
    h.emplace(Json::parse(R"([{"text":["Hi."]}])"), browser_env(env_dir, env_dir / "pw", true, {{"FAKE_NPX_MODE", modes}}));
    h->start_session(start_with_browser("abc", true));
  }
  // Whatever of the children is still running: only processes of this
  // host's stand-in, never another test's that took a reused pid.
  ~StubbornBrowser() {
    for (const char* event : {"start", "leftover"})
      for (const Json& e : npx_events(env_dir, event))
        test::signal_if_marked(e["pid"].get<pid_t>(), "FAKE_NPX_LOG=" + (env_dir / "npx.log").string(), SIGKILL);
  }
  // The first call starts the child; its pid and the leftovers' read back.
  void start() {
    (void)browser_call(*h, h->run_token(), "browser_snapshot", Json::object());
    ASSERT_TRUE(test::poll_until([&] { return npx_events(env_dir, "leftover").size() == 2; }, 30s));
    child = npx_events(env_dir, "start")[0]["pid"].get<pid_t>();
    auto leftovers = npx_events(env_dir, "leftover");
    own = leftovers[0]["pid"].get<pid_t>();
    other = leftovers[1]["pid"].get<pid_t>();
    ASSERT_TRUE(leftovers[1]["dir"].get<std::string>().ends_with("/sessions/abcd"));
  }
};

TEST(BrowserOnTheHost, TheHostsStopClosesItsBrowsers) {
  StubbornBrowser b;
  b.start();
  b.h->host->signal(SIGTERM);
  auto code = b.h->host->wait_exit(90s);
  ASSERT_TRUE(code) << b.h->host->err();
  EXPECT_EQ(*code, 0);
  // The child's input closed, TERM to its group 4 s later, then KILL; the
  // browser of its profile ended, the other profile's left running.
  auto ended = npx_events(b.env_dir, "stdin-end");
  auto termed = npx_events(b.env_dir, "sigterm");
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_FALSE(termed.empty());
  EXPECT_GE(termed[0]["at"].get<std::int64_t>() - ended[0]["at"].get<std::int64_t>(), 3500);
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(b.child) && test::process_gone(b.own); }, 10s));
  EXPECT_TRUE(test::process_alive(b.other));
}

TEST(BrowserOnTheHost, TheHostsStopCutsShortACallInFlight) {
  StubbornBrowser b("hang-call");
  const std::string token = b.h->run_token();
  std::optional<test::PlainResponse> answer;
  std::thread call([&] {
    Json body = Json{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "tools/call"},
                     {"params", Json{{"name", "browser_hover"}, {"arguments", Json{{"target", "e1"}}}}}};
    answer = test::http_request(b.h->host->port(), "POST", "/mcp/browser", dump_compact(body),
                                "Content-Type: application/json\r\nAuthorization: Bearer " + token + "\r\n", 300s);
  });
  auto hovering = [&] {
    for (const Json& e : npx_events(b.env_dir, "call"))
      if (e["name"] == "browser_hover") return true;
    return false;
  };
  EXPECT_TRUE(test::poll_until(hovering, 60s));
  b.h->host->signal(SIGTERM);
  // Far sooner than the call's 180 s.
  auto code = b.h->host->wait_exit(90s);
  call.join();
  ASSERT_TRUE(code) << b.h->host->err();
  EXPECT_EQ(*code, 0);
  // The call itself is answered with the stopped message.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"text\":\"Playwright MCP stopped.\""), std::string::npos) << answer->body;
  EXPECT_EQ(npx_events(b.env_dir, "stdin-end").size(), 1u);
}

TEST(BrowserOnTheHost, AStartEndsWhatTheBrowsersOfACrashedRunLeft) {
  StubbornBrowser b;
  b.start();
  // A browser of another data folder's profile of the same name.
  const fs::path elsewhere = b.env_dir / "elsewhere" / "browser" / "sessions" / "abc";
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::setpgid(0, 0);
    const std::string arg = "--user-data-dir=" + elsewhere.string();
    ::execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", "sh", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  b.h->host->signal(SIGKILL);
  ASSERT_TRUE(b.h->host->wait_exit(30s));
  ASSERT_TRUE(test::process_alive(b.child));  // it ignored the end of its input
  b.h->start_host();
  EXPECT_TRUE(test::poll_until([&] {
    return b.h->host->err().find("ended 3 browser processes left by the previous start") != std::string::npos;
  }, 10s)) << b.h->host->err();
  EXPECT_TRUE(test::poll_until([&] {
    return test::process_gone(b.child) && test::process_gone(b.own) && test::process_gone(b.other);
  }, 10s));
  EXPECT_TRUE(test::process_alive(stranger));
  ::kill(-stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(BrowserOnTheHost, AProfileIsRemovedOnlyOnceItsBrowserStopped) {
  StubbornBrowser b("leftover");
  b.start();
  const fs::path profile = b.h->dir / "data" / "browser" / "sessions" / "abc";
  ASSERT_TRUE(fs::exists(profile / "Default" / "Preferences"));
  auto [status, removed] = b.h->call("DELETE", "/api/browser/profiles/abc");
  EXPECT_EQ(status, 200) << removed;
  // By the answer: the child stopped with its profile's browser, the
  // folder gone.
  EXPECT_EQ(npx_events(b.env_dir, "stdin-end").size(), 1u);
  EXPECT_TRUE(test::process_gone(b.own));
  EXPECT_FALSE(fs::exists(profile));
  // The session's next call starts a fresh child on a fresh profile.
  Json again = browser_call(*b.h, b.h->run_token(), "browser_snapshot", Json::object());
  EXPECT_NE(again.value("isError", false), true) << again;
  EXPECT_EQ(npx_events(b.env_dir, "start").size(), 2u);
  EXPECT_TRUE(fs::exists(profile / "Default" / "Preferences"));
  EXPECT_EQ(b.h->call("DELETE", "/api/browser/profiles").second["removed"], 1);
  EXPECT_EQ(npx_events(b.env_dir, "stdin-end").size(), 2u);
}

TEST(BrowserOnTheHost, TheRoutesKeepSettingsInstallInTurnAndListProfiles) {
  test::TempDir env_dir;
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"),
              browser_env(env_dir, env_dir / "pw", true, {{"FAKE_NPX_INSTALL_MS", "1500"}, {"FAKE_NPX_INSTALL_EXIT", "1"}}));
  auto [put_status, put] = h.call("PUT", "/api/browser", Json{{"window", "headed"}});
  EXPECT_EQ(put_status, 200);
  EXPECT_EQ(put["settings"], Json::parse(R"({"enabled":true,"window":"headed"})"));
  EXPECT_EQ(test::read_text(h.dir / "data" / "browser.json"), "{\n  \"enabled\": true,\n  \"window\": \"headed\"\n}");
  for (const char* id : {"older", "newer"}) test::put_text(h.dir / "data" / "browser" / "sessions" / id / "f", "12");
  fs::last_write_time(h.dir / "data" / "browser" / "sessions" / "older", fs::file_time_type::clock::now() - 5h);
  auto [get_status, got] = h.call("GET", "/api/browser");
  EXPECT_EQ(get_status, 200);
  EXPECT_EQ(got["settings"], put["settings"]);
  EXPECT_EQ(got["package"], "@playwright/mcp@0.0.85");
  EXPECT_EQ(got["server"], "pcst_browser");
  EXPECT_TRUE(got["status"]["problem"].get<std::string>().starts_with("Chromium for Playwright (build 1254) isn't installed on "))
      << got;
  EXPECT_EQ(got["status"]["npx"], (test::fakes_dir() / "npx" / "npx").string());
  ASSERT_EQ(got["profiles"].size(), 2u);
  EXPECT_EQ(got["profiles"][0]["session"], "newer");
  // Two installs at once run one after the other; a failing one answers
  // 502 with its last lines.
  std::pair<int, Json> first, second;
  std::thread a([&] { first = h.call("POST", "/api/browser/install"); });
  std::thread b([&] { second = h.call("POST", "/api/browser/install"); });
  a.join();
  b.join();
  EXPECT_EQ(first.first, 502);
  EXPECT_EQ(first.second["message"], "The browser's installer failed: install line 4\ninstall line 6\ninstall line 8\ninstall line 10")
      << first.second;
  EXPECT_EQ(second.first, 502);
  auto starts = npx_events(env_dir, "start");
  auto ends = npx_events(env_dir, "install-end");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(starts[0]["args"], Json::parse(R"(["--yes","@playwright/mcp@0.0.85","install-browser","chromium"])"));
  EXPECT_GE(starts[1]["at"].get<std::int64_t>(), ends[0]["at"].get<std::int64_t>());
  EXPECT_EQ(h.call("DELETE", "/api/browser/profiles").second["removed"], 2);
}

}  // namespace
}  // namespace ax
