// The real `pelorcast` under a virtual display, with the real ax-host (or
// the scripted fake host) as its child. Screenshots are kept under
// artefacts/desktop/ in the test binary's folder.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "desktop_session.hpp"
#include "shell_lines.hpp"
#include "support/fake_messages_api.hpp"
#include "support/host_process.hpp"
#include "support/test_models.hpp"
#include "support/tiny_http_server.hpp"
#include "support/test_support.hpp"
#include "window_model.hpp"

namespace ax::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doubles::DesktopSession;
using doubles::ShownWindow;

const fs::path kFakeHost = fs::path(AX_DESKTOP_FAKES) / "host";

// A development tree with a fixture web client: one page in two halves,
// a new-tab link to an https address on the left and a mailto: link on the
// right.
void write_fixture_client(const fs::path& root) {
  fs::create_directories(root / "ui");
  // Each link fills half of the window from top to bottom, so a click at a quarter or three
  // quarters of the width hits a known link without searching the page.
  test::write_text(root / "ui" / "index.html",
                   "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>"
                   "<style>html,body{margin:0;height:100%;font:20px sans-serif}"
                   "a{position:fixed;top:0;bottom:0;width:50%;display:block;color:#fff}"
                   "#web{left:0;background:#2a7}#mail{right:0;background:#27a}</style></head><body>"
                   "<a id=\"web\" href=\"https://example.test/from-the-app\" target=\"_blank\">Fixture client: web</a>"
                   "<a id=\"mail\" href=\"mailto:someone@example.test\" target=\"_blank\">mail</a>"
                   "</body></html>\n");
}

// The real host, started through the fake so that it records the
// environment the app gives it and takes a port of its own (never 4630:
// other tests run beside these).
std::map<std::string, std::string> real_host_env(const fs::path& root, const fs::path& data) {
  // FAKE_HOST_RECORD is a base name: the tests read the environment from host-input.env and the
  // exit code from host-input.exit. The port in use has to be read from runtime.json, since 0 lets
  // the system choose it.
  return {{"PELORCAST_DEV_ROOT", root.string()},
          {"PELORCAST_HOST_BIN", kFakeHost.string()},
          {"FAKE_HOST_EXEC", test::host_binary().string()},
          {"FAKE_HOST_PORT", "0"},
          {"FAKE_HOST_RECORD", (root / "host-input").string()},
          {"PELORCAST_DATA_DIR", data.string()},
          {"PELORCAST_LOG_PAGES", "1"},
          {"PELORCAST_NO_BROWSER", "1"}};
}

// The scripted fake as the host, with `script` as its steps.
std::map<std::string, std::string> scripted_host_env(const fs::path& work, const std::string& script) {
  // The script has to be on disk before the session starts, as the fake gets its path and not its
  // text.
  test::write_text(work / "script", script);
  return {{"PELORCAST_DEV_ROOT", work.string()},
          {"PELORCAST_HOST_BIN", kFakeHost.string()},
          {"PELORCAST_DATA_DIR", (work / "data").string()},
          {"PELORCAST_LOG_PAGES", "1"},
          {"FAKE_HOST_SCRIPT", (work / "script").string()}};
}

// Nothing when the file is absent, which is the case before the host is up and after it has
// stopped in good order.
std::optional<Json> runtime_of(const fs::path& data) {
  if (!fs::exists(data / "runtime.json")) return std::nullopt;
  return parse_lenient(test::read_text(data / "runtime.json"));
}

bool has_title(const std::vector<ShownWindow>& ws, std::string_view title) {
  return std::any_of(ws.begin(), ws.end(), [&](const ShownWindow& w) { return w.title == title; });
}

TEST(DesktopWindow, RealHostShowsItsClientOpensASpaceWindowAndStopsAtQuit) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  write_fixture_client(work.path());
  const fs::path data = work / "data";
  auto port_of = [](const Json& r) { return r.value("port", 0); };
  std::string url_seen;
  {
    // The inner block ends this session before the saved files are examined and before a second
    // session uses the same data folder.
    DesktopSession app(work.path(), real_host_env(work.path(), data));
    ASSERT_TRUE(app.wait_err("window main shows http://127.0.0.1:")) << app.err();
    app.screenshot("client");
    auto runtime = runtime_of(data);
    ASSERT_TRUE(runtime) << app.err();
    std::string env = test::read_text(work / "host-input.env");
    for (auto want : {"PELORCAST_SHELL=1\n", "PELORCAST_EXIT_WITH_STDIN=1\n"}) EXPECT_NE(env.find(want), std::string::npos);
    EXPECT_NE(env.find("PELORCAST_UI_DIR=" + (work / "ui").string() + "\n"), std::string::npos);
    // Either port is accepted in what the app asked for; the fake then has the host take another
    // one, so the test goes by runtime.json.
    EXPECT_TRUE(env.find("PORT=4630\n") != std::string::npos || env.find("PORT=0\n") != std::string::npos);
    int port = port_of(*runtime);
    // The logged address shows an ellipsis in place of the token, while the port and window stay
    // readable.
    EXPECT_TRUE(app.err().find("window main shows http://127.0.0.1:" + std::to_string(port) + "/?t=\u2026&window=main") !=
                std::string::npos)
        << app.err();

    // The host sees the app: its update status came over the line protocol,
    // and a space window opens through it.
    auto token = parse_lenient(test::read_text(data / "host.json"))->value("token", "");
    // Checked first because an empty string is found at position 0 of any text, which would make
    // the next check fail for the wrong reason.
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(app.err().find(token), std::string::npos) << "the token is never written out";
    const std::string auth = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    auto update = test::http_request(std::uint16_t(port), "GET", "/api/app/update", "", auth);
    ASSERT_TRUE(update);
    EXPECT_NE(update->body.find("\"current\":\"0.8.4\""), std::string::npos) << update->body;
    // The answer comes back once the app has built the window, hence the long limit. Its "re"
    // repeats the id the host gave the request: s1 here, s2 for the next one.
    auto opened =
        test::http_request(std::uint16_t(port), "POST", "/api/app/windows/open", R"({"space":"team-a"})", auth, 60s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->body, R"({"opened":"w2","re":"s1"})");
    ASSERT_TRUE(app.wait_err("window w2 shows http://127.0.0.1:" + std::to_string(port) +
                             "/?t=\u2026&window=w2&space=team-a"))
        << app.err();
    EXPECT_TRUE(app.wait_windows([](auto& ws) {
      return has_title(ws, "Pelorcast \u2014 Personal") && has_title(ws, "Pelorcast \u2014 team-a");
    })) << "titles follow the spaces";
    app.screenshot("two-windows");

    // A third window, closed from the host: it is gone from windows.json.
    auto third =
        test::http_request(std::uint16_t(port), "POST", "/api/app/windows/open", R"({"space":"team-c"})", auth, 60s);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, R"({"opened":"w3","re":"s2"})");
    ASSERT_TRUE(app.wait_windows([](auto& ws) { return has_title(ws, "Pelorcast \u2014 team-c"); }));
    // All three entries must be on disk before the close, so that the two found at the end prove
    // that w3 was removed.
    EXPECT_EQ(load_windows(data / "windows.json").size(), 3u);
    auto closed = test::http_request(std::uint16_t(port), "POST", "/api/app/windows/close", R"({"window":"w3"})", auth);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(app.wait_windows([](auto& ws) { return ws.size() == 2; }));

    EXPECT_EQ(app.quit(), 0);
    EXPECT_FALSE(fs::exists(data / "runtime.json")) << "the host ran its stop sequence";
    EXPECT_FALSE(test::process_alive(runtime->value("pid", 0)));
    // The exit record may appear shortly after the app has ended, so it is awaited for up to 200 x
    // 50 ms = 10 s.
    for (int i = 0; i < 200 && !fs::exists(work / "host-input.exit"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test::read_text(work / "host-input.exit"), "0\n") << "the host exits 0 at the end of its input";
  }
  auto saved = load_windows(data / "windows.json");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].label, "w2");
  EXPECT_EQ(saved[1].space, "team-a");
  // Neither window was saved with bounds at first; they were taken from the windows while the app
  // ran or quit.
  EXPECT_TRUE(saved[0].bounds && saved[1].bounds);
  // What the app wrote is the person's alone, as everything else the data
  // folder holds, and no temporary file of its writes is left beside it.
  EXPECT_EQ(fs::status(data / "windows.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    // The status of a link is that of its target, which may lie outside the data folder and have
    // other permissions.
    if (e.is_symlink()) continue;
    EXPECT_EQ(e.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".windows.json.")) << e.path();
  }

  // The next start reopens what was saved.
  DesktopSession again(work.path(), real_host_env(work.path(), data));
  // The label and the space both come from windows.json here, as nothing asks for w2 in this
  // session.
  EXPECT_TRUE(again.wait_err("&window=w2&space=team-a")) << again.err();
  EXPECT_EQ(again.quit(), 0);
}

TEST(DesktopWindow, ClosingTheMainWindowHidesItAndTheLastVisibleOneEndsTheApp) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  write_fixture_client(work.path());
  const fs::path data = work / "data";
  write_windows_file(data / "windows.json", {{"main", "", "", std::nullopt}, {"w2", "team-d", "", std::nullopt}});
  {
    DesktopSession app(work.path(), real_host_env(work.path(), data));
    std::vector<ShownWindow> shown;
    // Returns 0 for a title that is not shown, so the result also serves as a condition. It reads
    // `shown`, which the callback below must therefore set before calling it.
    auto id_of = [&](std::string_view title) {
      for (const auto& w : shown) {
        if (w.title == title) return w.id;
      }
      return 0ul;
    };
    // A window can be mapped before its title is set: wait for both titles.
    ASSERT_TRUE(app.wait_windows([&](auto& ws) {
      shown = ws;
      return ws.size() == 2 && id_of("Pelorcast \u2014 Personal") && id_of("Pelorcast \u2014 team-d");
    })) << app.err();
    unsigned long main = id_of("Pelorcast \u2014 Personal"), extra = id_of("Pelorcast \u2014 team-d");
    ASSERT_TRUE(main && extra);
    ASSERT_TRUE(app.ask_to_close(main));
    EXPECT_TRUE(app.wait_windows([](auto& ws) { return ws.size() == 1 && ws[0].title == "Pelorcast \u2014 team-d"; }))
        << "the main window is hidden while another shows";
    // Half a second without an end shows that hiding main did not start a quit; the result is
    // empty while the app still runs.
    EXPECT_FALSE(app.ended(500ms));
    ASSERT_TRUE(app.ask_to_close(extra));
    EXPECT_EQ(app.ended(60s), 0) << "closing the last visible window ends the app";
  }
  auto saved = load_windows(data / "windows.json");
  // Closing main merely hid it, and the last close ended the app, so neither close may remove an
  // entry.
  ASSERT_EQ(saved.size(), 2u) << "both reopen next time";
  EXPECT_EQ(saved[1].space, "team-d");
}

TEST(DesktopWindow, SavedPlacesAreUsedOnlyWhenTheyAreOnAMonitor) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  write_fixture_client(work.path());
  const fs::path data = work / "data";
  // The main window was left below every monitor; w2 was small.
  write_windows_file(data / "windows.json", {{"main", "", "", Bounds{100, 5000, 1500, 950}},
                                             {"w2", "team-b", "", Bounds{300, 200, 800, 600}}});
  DesktopSession app(work.path(), real_host_env(work.path(), data));
  ASSERT_TRUE(app.wait_err("&window=w2&space=team-b")) << app.err();
  std::vector<ShownWindow> shown;
  EXPECT_TRUE(app.wait_windows([&](auto& ws) {
    shown = ws;
    return ws.size() == 2;
  }));
  app.screenshot("placed");
  for (const auto& w : shown) {
    if (w.title == "Pelorcast \u2014 Personal") {
      // main's place was unusable, so it gets the default size, centred on the 1920 x 1200
      // display: x = 240 and y = 150. Its saved 1500 x 950 must not be used.
      EXPECT_EQ(w.w, 1440);
      EXPECT_EQ(w.h, 900);
      EXPECT_EQ(w.x, (1920 - 1440) / 2);
      EXPECT_EQ(w.y, (1200 - 900) / 2);
    } else {
      EXPECT_EQ(w.title, "Pelorcast \u2014 team-b");
      // w2's place was good and is kept; only its size is raised from 800 x 600 to the minimum.
      EXPECT_EQ(w.w, 1080);
      EXPECT_EQ(w.h, 700);
      EXPECT_EQ(w.x, 300);
      EXPECT_EQ(w.y, 200);
    }
  }
  EXPECT_EQ(app.quit(), 0);
}

TEST(DesktopWindow, AHostDyingWhileStartingIsShownWithItsErrorLine) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  // The two seconds leave time for the loading page to appear before the host ends. Of the three
  // error lines the message must carry the "fatal error:" one, not simply the last.
  const std::string script =
      "sleep 2\nerr loading settings\nerr fatal error: the data folder is not writable\nerr goodbye\nexit 4\n";
  DesktopSession app(work.path(), scripted_host_env(work.path(), script));
  ASSERT_TRUE(app.wait_err("window main shows pelorcast-app://app/index.html")) << app.err();
  app.screenshot("loading");
  ASSERT_TRUE(app.wait_err("Pelorcast could not start: the Pelorcast host stopped while starting \u2014 "
                           "fatal error: the data folder is not writable"))
      << app.err();
  std::this_thread::sleep_for(1s);  // the page's text is replaced after the load
  app.screenshot("start-failure");
  // A failed start does not end the app with an error: it keeps running, and an ordinary quit
  // still gives 0.
  EXPECT_EQ(app.quit(), 0) << "the app stays until it is closed";
}

TEST(DesktopWindow, ABadServiceUrlKeepsTheLoadingPageAndNeverShowsTheToken) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  // The bracket of the IPv6 address is never closed, so the address cannot be parsed. The message
  // about it must still hide what follows "t=".
  const std::string script = "ready http://[::1/?t=TOKEN-THAT-MUST-NOT-SHOW\n";
  DesktopSession app(work.path(), scripted_host_env(work.path(), script));
  ASSERT_TRUE(app.wait_err("bad service URL http://[::1/?t=\u2026: ")) << app.err();
  EXPECT_TRUE(app.wait_err("window main shows pelorcast-app://app/index.html"));
  EXPECT_EQ(app.quit(), 0);
  // Checked after the quit, so that whatever the app writes while ending is covered too, on both
  // output streams.
  EXPECT_EQ(app.err().find("TOKEN-THAT-MUST-NOT-SHOW"), std::string::npos) << app.err();
  EXPECT_EQ(app.out().find("TOKEN-THAT-MUST-NOT-SHOW"), std::string::npos);
}

TEST(DesktopWindow, DeepLinksReachTheHostOnceAndOnlyFromTheAppsScheme) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  const std::string id1 = "11111111-2222-3333-4444-555555555555", id2 = "66666666-7777-8888-9999-000000000000";
  // The ready line comes two seconds late, so the link given at the start has to be kept until the
  // host can take it. The address is never served; this test looks at the lines sent to the host.
  test::write_text(work / "script", "out a host log line\nsleep 2\nready http://127.0.0.1:9/?t=x\nignore-eof\n");
  std::map<std::string, std::string> env = {{"PELORCAST_DEV_ROOT", work.path().string()},
                                            {"PELORCAST_HOST_BIN", kFakeHost.string()},
                                            {"PELORCAST_DATA_DIR", (work / "data").string()},
                                            {"FAKE_HOST_SCRIPT", (work / "script").string()},
                                            {"FAKE_HOST_RECORD", (work / "input").string()}};
  DesktopSession app(work.path(), env, {"pelorcast://session/" + id1});
  auto input = [&] { return fs::exists(work / "input") ? test::read_text(work / "input") : std::string(); };
  // Polls the record for up to 1200 x 50 ms = 60 s, then looks once more for the answer.
  auto wait_input = [&](std::string_view text) {
    for (int i = 0; i < 1200 && input().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    return input().find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_input("\"op\":\"update\"")) << app.err();
  // The link given at the start must come before the first update line. If it is missing, find
  // gives npos, the largest value, and the comparison fails as well.
  EXPECT_LT(input().find(R"({"front":"main","op":"open","url":"pelorcast://session/)" + id1 + "\"}"),
            input().find("\"op\":\"update\""))
      << input();
  EXPECT_TRUE(app.wait_out("a host log line")) << "the host's other lines are echoed";

  // Starts a further copy in the same session, which is expected to hand its argument to the
  // running app and exit with 0. emplace leaves existing keys alone, so values in `extra` win over
  // those in `env`.
  auto pelorcast = [&](const std::string& arg, std::map<std::string, std::string> extra = {}) {
    for (auto& [k, v] : env) extra.emplace(k, v);
    return app.run_inside({doubles::pelorcast_binary(), arg}, extra).first;
  };
  // The two links that must be refused go first: a web address, and the app's scheme with a single
  // slash. Once the good third link has arrived, the others would have been recorded too.
  EXPECT_EQ(pelorcast("https://example.test/"), 0);
  EXPECT_EQ(pelorcast("pelorcast:/session/" + id2), 0);
  EXPECT_EQ(pelorcast("pelorcast://session/" + id2), 0);
  ASSERT_TRUE(wait_input("pelorcast://session/" + id2)) << input();
  // Leaves time for a second delivery of the same link to show up before the record is read.
  std::this_thread::sleep_for(500ms);
  std::string seen = input();
  EXPECT_EQ(seen.find("example.test"), std::string::npos);
  EXPECT_EQ(seen.find("pelorcast:/session"), std::string::npos);
  // Searching again from one character past the first hit finds any repeat.
  auto first = seen.find("pelorcast://session/" + id2);
  EXPECT_EQ(seen.find("pelorcast://session/" + id2, first + 1), std::string::npos) << "once";

  // With the single-instance facility off, a second copy runs its own host.
  test::TempDir other;
  test::write_text(other / "script", "ready http://127.0.0.1:9/?t=y\n");
  std::map<std::string, std::string> second = {{"PELORCAST_NO_SINGLE_INSTANCE", "1"},
                                               {"PELORCAST_DATA_DIR", (other / "data").string()},
                                               {"FAKE_HOST_SCRIPT", (other / "script").string()},
                                               {"FAKE_HOST_RECORD", (other / "input").string()}};
  // Adds the remaining settings, such as the host program, without replacing the copy's own data
  // folder, script and record.
  for (auto& [k, v] : env) second.emplace(k, v);
  // The copy runs in a thread of its own so that the test can watch its record meanwhile.
  // `timeout` ends it with TERM after 20 s, which is what lets the join below return.
  std::thread copy([&] { app.run_inside({"timeout", "-s", "TERM", "20", doubles::pelorcast_binary()}, second); });
  bool own_host = false;
  // The update line in the second record proves that this copy started a host itself; had it
  // handed over to the first app, no such file would appear.
  for (int i = 0; i < 600 && !own_host; ++i) {
    own_host = fs::exists(other / "input") && test::read_text(other / "input").find("\"op\":\"update\"") != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  copy.join();
  EXPECT_TRUE(own_host);

  // The fake ignores the end of its input and never ends by itself: the
  // app kills it about 6 s after quit, and a quit that ends at all did.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(app.quit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5500ms);
}

TEST(DesktopWindow, NewTabLinksGoToTheSystemOpenerAndOpenNoWindow) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  write_fixture_client(work.path());
  auto env = real_host_env(work.path(), work / "data");
  env["FAKE_OPENER_RECORD"] = (work / "opened").string();
  DesktopSession app(work.path(), env);
  ASSERT_TRUE(app.wait_err("window main shows http://127.0.0.1:")) << app.err();
  std::vector<ShownWindow> shown;
  ASSERT_TRUE(app.wait_windows([&](auto& ws) {
    shown = ws;
    return ws.size() == 1;
  }));
  const auto& w = shown[0];
  // The logged address does not mean that the page is drawn; a click before that would hit no
  // link.
  std::this_thread::sleep_for(1s);
  // Left half: the https link; right half: the mailto: link.
  for (int x : {w.x + w.w / 4, w.x + 3 * w.w / 4}) {
    // For a window 1440 wide at x 240 the two clicks land at 600 and 1320, each in the middle of
    // its link, at half the height.
    app.run_inside({"xdotool", "mousemove", std::to_string(x), std::to_string(w.y + w.h / 2), "click", "1"});
    std::this_thread::sleep_for(1500ms);
  }
  for (int i = 0; i < 400 && !fs::exists(work / "opened"); ++i) std::this_thread::sleep_for(50ms);
  // The file exists as soon as the first address is written; the extra second would let a wrongly
  // opened mailto: address follow it.
  std::this_thread::sleep_for(1s);
  app.screenshot("after-clicks");
  ASSERT_TRUE(fs::exists(work / "opened")) << app.err();
  // One line in all: the https address was opened once, and the mailto: click left nothing.
  EXPECT_EQ(test::read_text(work / "opened"), "https://example.test/from-the-app\n");
  EXPECT_EQ(app.windows().size(), 1u) << "no window of the app opened";
  EXPECT_EQ(app.quit(), 0);
}

}  // namespace
}  // namespace ax::desktop

namespace ax::desktop {
namespace {

TEST(DesktopWindow, OnlyTheHostsOwnPagesGetTheMicrophone) {
  SKIP_WITHOUT_DISPLAY();
  // Guards `asked`, which the server's callback fills while the test reads it.
  std::mutex mu;
  std::vector<std::string> asked;
  // Asks for the microphone as soon as it loads and reports the outcome by going to /result, with
  // "granted" or the name of the error as the query. The server's request log is thus all the test
  // needs to read.
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>other</title><body>another origin<script>"
      "navigator.mediaDevices.getUserMedia({audio:true})"
      ".then(function(){location.href='/result?granted'})"
      ".catch(function(e){location.href='/result?'+e.name})</script></body>";
  test::TinyServer other([&](const std::string& request) {
    std::string line = request.substr(0, request.find("\r\n"));
    {
      // Locked for the push alone; the answer below uses local values and the constant page.
      std::lock_guard lock(mu);
      asked.push_back(line);
    }
    std::string body = line.find("/mic") != std::string::npos ? page : "done";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
  test::TempDir work;
  write_fixture_client(work.path());
  // The host's own page sends the window to the other origin.
  test::write_text(work / "ui" / "index.html",
                   "<!doctype html><meta charset=\"utf-8\"><title>Fixture</title><body>going"
                   "<script src=\"go.js\"></script></body>");
  // The host's own page asks first and carries its outcome along in `own`, so one visit to the
  // other origin tells both results.
  test::write_text(work / "ui" / "go.js",
                   "navigator.mediaDevices.getUserMedia({audio:true})"
                   ".then(function(){location.href='" + other.url("/mic?own=granted") + "'})"
                   ".catch(function(e){location.href='" + other.url("/mic?own=") + "'+e.name})\n");
  auto env = real_host_env(work.path(), work / "data");
  env["PELORCAST_MOCK_MEDIA"] = "1";
  DesktopSession app(work.path(), env);
  // The first /result request line, or an empty string while there is none. It takes the lock
  // itself, so it must not be called with `mu` held.
  auto result = [&] {
    std::lock_guard lock(mu);
    for (const auto& l : asked) {
      if (l.find("/result?") != std::string::npos) return l;
    }
    return std::string();
  };
  // Waits up to 1800 x 50 ms = 90 s, as the host, the first page and both microphone requests all
  // have to come first.
  for (int i = 0; i < 1800 && result().empty(); ++i) std::this_thread::sleep_for(50ms);
  app.screenshot("other-origin");
  EXPECT_NE(result(), "") << app.err();
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty());
    // The first request that reaches this server comes from the host's page, so it tells whether
    // that page got the microphone.
    EXPECT_NE(asked[0].find("/mic?own=granted"), std::string::npos) << asked[0];
  }
  // The same window is refused here, so the decision follows the page's origin and is not kept
  // from the earlier grant.
  EXPECT_EQ(result().find("granted"), std::string::npos) << result();
  EXPECT_TRUE(app.wait_err("refused the microphone to http://127.0.0.1:" + std::to_string(other.port()), 10s))
      << result() << "\n" << app.err();
  EXPECT_EQ(app.quit(), 0);
}

}  // namespace
}  // namespace ax::desktop

namespace ax::desktop {
namespace {

// The scripted fake host copies every line a test appends to `requests` to
// its output; what the app writes back is recorded in `input`.
struct HostChannel {
  // `requests` is written by the tests and followed by the fake; `input` is written by the fake
  // and read by the tests. Both lie in the test's work folder, so each test has a channel to
  // itself.
  fs::path requests, input;

  explicit HostChannel(const fs::path& work) : requests(work / "requests"), input(work / "input") {}
  // The fake as the host, after a ready line with an address nobody
  // serves.
  std::map<std::string, std::string> env(const fs::path& work) const {
    // "follow" is the last step and keeps the fake passing on lines for as long as the test sends
    // them.
    auto env = scripted_host_env(work, "ready http://127.0.0.1:9/?t=x\nfollow " + requests.string() + "\n");
    env["FAKE_HOST_RECORD"] = input.string();
    return env;
  }
  // One request is one line, hence the compact form. The file is opened for appending and closed
  // again on each call, so the line is written out by the time this returns and earlier ones stay.
  void send(const Json& request) const {
    std::ofstream out(requests, std::ios::app);
    out << kRequestPrefix << dump_compact(request) << "\n";
  }
  std::string seen() const { return fs::exists(input) ? test::read_text(input) : std::string(); }
  // Searches everything recorded since the start, so `text` must not occur in an earlier line if a
  // new one is meant. Gives up after about 90 s.
  bool wait_seen(std::string_view text) const {
    for (int i = 0; i < 1800 && seen().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    return seen().find(text) != std::string::npos;
  }
  // The answer that carries `re`, once it has come.
  std::optional<Json> answer(const std::string& re) const {
    // Reads the whole record again in each round, so answers may come in any order and be asked
    // for late. Nothing is returned after about 90 s.
    for (int i = 0; i < 1800; ++i) {
      std::stringstream lines(seen());
      for (std::string line; std::getline(lines, line);) {
        // The prefix is 9 characters with its space, which is what substr cuts off below. Other
        // recorded lines are passed over, as are those that do not parse to an object.
        if (!line.starts_with("VQ_SHELL ")) continue;
        auto value = parse_lenient(line.substr(9));
        if (!value || !value->is_object() || value->value("re", "") != re) continue;
        // Taken out so that the tests can compare the rest with the exact object they expect.
        value->erase("re");
        return value;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
};

std::optional<ShownWindow> titled(const std::vector<ShownWindow>& ws, std::string_view title) {
  for (const auto& w : ws) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

// The window that has the display's input focus.
unsigned long focused_window(DesktopSession& app) {
  // xdotool prints the window id in decimal. A failed call gives 0, which matches no window.
  auto [code, out] = app.run_inside({"xdotool", "getwindowfocus"});
  return code == 0 ? std::strtoul(out.c_str(), nullptr, 10) : 0;
}

// The predicate may act as well as test: some callers ask for the focus again each time they see
// another window. There are 600 rounds with 100 ms between them, plus the time of the calls.
bool wait_focus(DesktopSession& app, const std::function<bool(unsigned long)>& pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred(focused_window(app))) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Asks the session's own bus whether anybody holds the name. Starting a service does not mean that
// it has its name yet, so the tests poll this before sending.
bool owned_on_bus(DesktopSession& app, const std::string& name) {
  auto [code, out] = app.run_inside({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return code == 0 && out.find("boolean true") != std::string::npos;
}

// Tries for at least 1200 x 50 ms = 60 s, and once more after the last pause. The predicate runs
// many times, so it has to look up fresh state on each call.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The launcher entry's Update signals as dbus-monitor printed them: the
// count and count-visible values each carried, in order.
struct BadgeUpdate {
  // Both stay empty when a signal does not carry them, which differs from a count of 0 or a false
  // value.
  std::optional<std::int64_t> count;
  std::optional<bool> visible;
};
// dbus-monitor prints a header line per message and then its arguments, one value to a line. Each
// Update header adds an entry, the latest quoted string is remembered as the key, and a following
// "variant" line is read as that key's value.
std::vector<BadgeUpdate> badge_updates(const fs::path& monitor_log) {
  std::vector<BadgeUpdate> found;
  std::stringstream lines(fs::exists(monitor_log) ? test::read_text(monitor_log) : std::string());
  std::string key;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("signal ") || line.starts_with("method ")) {
      if (line.find("member=Update") != std::string::npos) found.emplace_back();
      // A key must not carry over into the next message, where a variant could be taken for its
      // value.
      key.clear();
      continue;
    }
    // Values printed before the first Update belong to no entry, and back() on an empty list would
    // be undefined.
    if (found.empty()) continue;
    // `string "` is 8 characters long: for a line ending in `string "count"` the key runs from
    // there to the last quote and is count.
    if (auto at = line.find("string \""); at != std::string::npos) key = line.substr(at + 8, line.rfind('"') - at - 8);
    if (auto at = line.find("variant"); at != std::string::npos) {
      if (key == "count" && line.find("int64 ") != std::string::npos) {
        found.back().count = std::stoll(line.substr(line.find("int64 ") + 6));
      } else if (key == "count-visible") {
        found.back().visible = line.find("boolean true") != std::string::npos;
      }
    }
  }
  return found;
}

// One string per Notify call in the service's log, starting at the method name, so that whatever
// precedes it on the line does not disturb the comparisons.
std::vector<std::string> notify_calls(const fs::path& mock_log) {
  std::vector<std::string> calls;
  std::stringstream lines(fs::exists(mock_log) ? test::read_text(mock_log) : std::string());
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find(" Notify "); at != std::string::npos) calls.push_back(line.substr(at + 1));
  }
  return calls;
}

// Returns the reason to skip, or nothing when the tools are there. The tests call it first, before
// any session is started.
std::optional<std::string> bus_stand_ins_missing() {
  if (test::run_program({"/usr/bin/python3", "-c", "import dbusmock"}).code != 0) {
    return std::string("python3-dbusmock is not installed (scripts/install-deps installs it)");
  }
  if (test::run_program({"bash", "-c", "command -v dbus-monitor && command -v dbus-send"}).code != 0) {
    return std::string("dbus-monitor or dbus-send is missing");
  }
  return std::nullopt;
}

TEST(DesktopWindow, NotificationsReachTheNotificationServiceAndTheBadgeTheLauncher) {
  SKIP_WITHOUT_DISPLAY();
  if (auto why = bus_stand_ins_missing()) GTEST_SKIP() << *why;
  test::TempDir work;
  HostChannel host(work.path());
  DesktopSession app(work.path(), host.env(work.path()));
  // The update line shows that the app and its host are talking; requests are sent only after
  // that.
  ASSERT_TRUE(host.wait_seen("\"op\":\"update\"")) << app.err();
  // The desktop's notification service, a launcher that listens for
  // launcher entries, and a monitor of the entries' signals.
  app.start_inside({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
                    (work / "notify.log").string()},
                   work / "notify.out");
  app.start_inside({"/usr/bin/python3", "-m", "dbusmock", "com.canonical.Unity", "/", "com.canonical.Unity"},
                   work / "launcher.out");
  app.start_inside({"dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
                   work / "monitor.out");
  ASSERT_TRUE(eventually([&] { return owned_on_bus(app, "org.freedesktop.Notifications"); }));
  ASSERT_TRUE(eventually([&] { return owned_on_bus(app, "com.canonical.Unity"); }));
  // dbus-monitor loses its own bus name when it turns into a monitor and prints that signal. From
  // then on it is listening, so no badge signal is missed.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(work / "monitor.out") && test::read_text(work / "monitor.out").find("member=NameLost") != std::string::npos;
  }));

  // The main window has the focus: the person is at the computer.
  std::vector<ShownWindow> shown;
  ASSERT_TRUE(app.wait_windows([&](auto& ws) {
    shown = ws;
    return ws.size() == 1;
  }));
  // The focus is asked for again in each round until the display reports the main window.
  ASSERT_TRUE(wait_focus(app, [&](unsigned long w) {
    if (w == shown[0].id) return true;
    app.run_inside({"xdotool", "windowfocus", std::to_string(shown[0].id)});
    return false;
  }));
  // Once the app has heard of the focus, a notification for when the person
  // is away is dropped: each round sends one and then a marker shown in any
  // case, until a round shows the marker alone.
  const fs::path mock_log = work / "notify.log";
  bool present = false;
  for (int round = 1; round <= 20 && !present; ++round) {
    // The first request relies on the default, which is to notify only when the person is away.
    // One new call therefore means that it was dropped; two mean that the app has not yet heard of
    // the focus, and another round follows.
    std::size_t before = notify_calls(mock_log).size();
    std::string marker = "Marker " + std::to_string(round);
    host.send({{"op", "notify"}, {"tag", "t"}, {"title", "Only when away"}, {"body", "hidden"}});
    host.send({{"op", "notify"}, {"onlyAway", false}, {"tag", "m"}, {"title", marker}});
    ASSERT_TRUE(eventually([&] {
      auto calls = notify_calls(mock_log);
      return !calls.empty() && calls.back().find(marker) != std::string::npos;
    })) << app.err();
    present = notify_calls(mock_log).size() == before + 1;
  }
  ASSERT_TRUE(present) << "the focused main window counts as the person being there";
  std::size_t before = notify_calls(mock_log).size();
  // Of these five, the one without a tag and the one with an empty title are dropped, and
  // "unnotify" makes no Notify call. "Done" and "Asked" remain, so two new calls are awaited.
  host.send({{"op", "notify"}, {"onlyAway", false}, {"tag", ""}, {"title", "No tag"}});
  host.send({{"op", "notify"}, {"onlyAway", false}, {"tag", "t"}, {"title", ""}, {"body", "no title"}});
  host.send({{"op", "notify"}, {"onlyAway", false}, {"tag", "t"}, {"title", "Done"}});
  host.send({{"op", "unnotify"}, {"tag", "t"}});
  host.send({{"op", "notify"}, {"onlyAway", false}, {"tag", "t2"}, {"title", "Asked"}, {"body", "Which branch?"}});
  ASSERT_TRUE(eventually([&] { return notify_calls(mock_log).size() >= before + 2; })) << app.err();
  auto calls = notify_calls(mock_log);
  // Skips the calls of the marker rounds, whose number varies from run to run.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()),
            (std::vector<std::string>{R"(Notify "Pelorcast" 0 "" "Done" "" [] {} -1)",
                                      R"(Notify "Pelorcast" 0 "" "Asked" "Which branch?" [] {} -1)"}))
      << "requests are carried out in order: the ones between were dropped";

  // Each badge request against the one before: 3 shows, the others clear.
  const std::vector<std::pair<Json, bool>> steps = {{3, true},  {0, false},   {3, true}, {-2, false},
                                                    {3, true},  {2.5, false}, {3, true}, {"3", false},
                                                    {7, true},  {Json(), false}};
  for (const auto& [count, visible] : steps) {
    // Counting first makes sure that a new signal is seen: the last one of an earlier step could
    // have the same visibility.
    std::size_t before = badge_updates(work / "monitor.out").size();
    Json request = {{"op", "badge"}};
    // The last step leaves the key out altogether instead of sending a null. Like the negative,
    // fractional and quoted counts, that clears the badge.
    if (!count.is_null()) request["count"] = count;
    host.send(request);
    bool got = eventually([&, visible = visible] {
      auto updates = badge_updates(work / "monitor.out");
      return updates.size() > before && updates.back().visible == visible;
    });
    EXPECT_TRUE(got) << "count " << count.dump();
    if (got && visible) {
      auto updates = badge_updates(work / "monitor.out");
      std::optional<std::int64_t> last;
      // Keeps the latest count that any signal carried, as the last signal may have carried the
      // visibility alone.
      for (const auto& u : updates) last = u.count ? u.count : last;
      EXPECT_EQ(last, count.get<std::int64_t>());
    }
  }
  EXPECT_NE(test::read_text(work / "monitor.out").find("string \"application://com.ambrodyn.pelorcast.desktop\""),
            std::string::npos);
  EXPECT_EQ(host.seen().find("\"re\""), std::string::npos) << "none of these is answered";
  EXPECT_EQ(app.quit(), 0);
}

TEST(DesktopWindow, TheHostsWindowRequestsSaveAndPdfThroughTheApp) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  HostChannel host(work.path());
  // Written before the session starts, so that both windows open at known places; the positions
  // expected further down are reckoned from these.
  write_windows_file(work / "data" / "windows.json",
                     {{"main", "", "", Bounds{100, 100, 1440, 900}}, {"w2", "team-a", "", Bounds{300, 200, 1200, 800}}});
  auto env = host.env(work.path());
  env["PELORCAST_SAVE_TO"] = (work / "saves").string();
  DesktopSession app(work.path(), env);
  ASSERT_TRUE(app.wait_windows([](auto& ws) {
    return titled(ws, "Pelorcast \u2014 Personal") && titled(ws, "Pelorcast \u2014 team-a");
  })) << app.err();

  // spaces and window-space re-title the windows.
  host.send({{"op", "spaces"},
             {"spaces", Json::array({Json{{"id", "team-a"}, {"name", "Alpha"}}, Json{{"id", "bad id"}, {"name", "X"}}})}});
  // The new title comes from the list sent by the host. The entry with a blank in its id must not
  // spoil the valid one beside it.
  EXPECT_TRUE(app.wait_windows([](auto& ws) { return titled(ws, "Pelorcast \u2014 Alpha").has_value(); }));
  host.send({{"op", "window-space"}, {"window", "w2"}, {"space", "team-b"}, {"name", "Review"}});
  EXPECT_TRUE(app.wait_windows([](auto& ws) { return titled(ws, "Pelorcast \u2014 Review").has_value(); }));
  // The space and the name are saved with the window, while its bounds stay as they were.
  EXPECT_EQ(load_windows(work / "data" / "windows.json")[1], (Win{"w2", "team-b", "Review", Bounds{300, 200, 1200, 800}}));

  // Two windows asked for at once: two labels, each 28 right and down of
  // the window it came from, and brought forward.
  host.send({{"op", "open-window"}, {"id", "o1"}, {"space", "team-c"}, {"from", "main"}});
  // Sent without waiting for the first answer, so the two requests can overlap.
  host.send({{"op", "open-window"}, {"id", "o2"}, {"space", "team-d"}, {"from", "w2"}});
  auto first = host.answer("o1"), second = host.answer("o2");
  ASSERT_TRUE(first && second) << host.seen();
  // Either request may be given w3, so the labels are compared as a set.
  std::set<std::string> labels = {first->value("opened", ""), second->value("opened", "")};
  EXPECT_EQ(labels, (std::set<std::string>{"w3", "w4"})) << first->dump() << second->dump();
  std::vector<ShownWindow> shown;
  ASSERT_TRUE(app.wait_windows([&](auto& ws) {
    shown = ws;
    return titled(ws, "Pelorcast \u2014 team-c") && titled(ws, "Pelorcast \u2014 team-d");
  }));
  auto c = *titled(shown, "Pelorcast \u2014 team-c"), d = *titled(shown, "Pelorcast \u2014 team-d");
  // Placed from main: 100 + 28 = 128 both ways, with main's 1440 x 900. The other is placed from
  // w2: 300 + 28 = 328, 200 + 28 = 228 and 1200 x 800.
  EXPECT_EQ((std::vector<int>{c.x, c.y, c.w, c.h}), (std::vector<int>{128, 128, 1440, 900}));
  EXPECT_EQ((std::vector<int>{d.x, d.y, d.w, d.h}), (std::vector<int>{328, 228, 1200, 800}));
  // Both are brought forward, and either may be the last, so either may hold the focus.
  EXPECT_TRUE(wait_focus(app, [&](unsigned long w) { return w == c.id || w == d.id; }));
  app.screenshot("opened-at-once");

  // focus-window: the named window, else main.
  auto main = *titled(shown, "Pelorcast \u2014 Personal"), review = *titled(shown, "Pelorcast \u2014 Review");
  host.send({{"op", "focus-window"}, {"window", "w2"}});
  // w2 takes the focus first, so that main getting it for the unknown label w9 is a visible
  // change.
  EXPECT_TRUE(wait_focus(app, [&](unsigned long w) { return w == review.id; }));
  host.send({{"op", "focus-window"}, {"window", "w9"}});
  EXPECT_TRUE(wait_focus(app, [&](unsigned long w) { return w == main.id; }));

  // close-window: never main, nothing for an empty or "pdf" label, w2 goes.
  for (auto w : {"main", "", "pdf12", "w2"}) host.send({{"op", "close-window"}, {"window", w}});
  EXPECT_TRUE(app.wait_windows([](auto& ws) {
    return ws.size() == 3 && !titled(ws, "Pelorcast \u2014 Review") && titled(ws, "Pelorcast \u2014 Personal");
  }));
  auto saved = load_windows(work / "data" / "windows.json");
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].label, "main");

  // save answers a path in the folder setting; pdf answers the Linux text
  // and leaves the file at its path alone.
  host.send({{"op", "save"}, {"id", "s1"}, {"name", "sub/Notes"}, {"ext", "md"}});
  // The folder part of "sub/Notes" is dropped and the extension added, so the answer stays
  // directly inside the chosen folder.
  EXPECT_EQ(host.answer("s1"), (Json{{"path", (work / "saves" / "Notes.md").string()}}));
  // Given a known content beforehand, so that a write by the refused request would show.
  test::write_text(work / "kept.pdf", "as it was");
  host.send({{"op", "pdf"}, {"id", "p1"}, {"url", "http://127.0.0.1:9/x"}, {"to", (work / "kept.pdf").string()}});
  EXPECT_EQ(host.answer("p1"),
            (Json{{"error", "Download PDF is on macOS for now: use Open in browser and print from there."}}));
  EXPECT_EQ(test::read_text(work / "kept.pdf"), "as it was");
  // The same three windows as before: the PDF request must not leave one of its own open.
  EXPECT_EQ(app.windows().size(), 3u);
  EXPECT_EQ(app.quit(), 0);
}

TEST(DesktopWindow, SaveAsksTheSaveDialogInTheDownloadsFolder) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  HostChannel host(work.path());
  // Made before the start inside a home folder of the test's own, so the dialog can open in
  // Downloads without touching the real one.
  fs::create_directories(work / "home" / "Downloads");
  auto env = host.env(work.path());
  env["HOME"] = (work / "home").string();
  // Set but empty: the dialog asks, even with the PDF folder set.
  env["PELORCAST_SAVE_TO"] = "";
  env["PELORCAST_PDF_TO"] = (work / "pdfs").string();
  DesktopSession app(work.path(), env);
  ASSERT_TRUE(host.wait_seen("\"op\":\"update\"")) << app.err();

  // `keys` is the key pressed in the dialog, `answer` what the host must then be told, without the
  // request's id.
  struct Step {
    std::string name, keys;
    Json answer;
  };
  const fs::path downloads = work / "home" / "Downloads";
  // "Notes" has no extension and gets .md; "Other.txt" keeps its own. Escape is answered as
  // cancelled, with no path.
  const std::vector<Step> steps = {{"Notes", "Return", Json{{"path", (downloads / "Notes.md").string()}}},
                                   {"Other.txt", "Return", Json{{"path", (downloads / "Other.txt").string()}}},
                                   {"Dropped", "Escape", Json{{"cancelled", true}}}};
  int n = 0;
  for (const auto& step : steps) {
    // A new id for each step keeps an earlier answer in the record from being taken for this one.
    std::string id = "d" + std::to_string(++n);
    host.send({{"op", "save"}, {"id", id}, {"name", step.name}, {"title", "Save notes"}, {"ext", "md"},
               {"filter", "Markdown"}});
    unsigned long dialog = 0;
    // The dialog is found by the title sent in the request. xdotool fails while no such window is
    // visible, which leaves the id at 0 and the search going.
    ASSERT_TRUE(eventually([&] {
      auto [code, out] = app.run_inside({"xdotool", "search", "--onlyvisible", "--name", "^Save notes$"});
      dialog = code == 0 ? std::strtoul(out.c_str(), nullptr, 10) : 0;
      return dialog != 0;
    })) << app.err();
    // The key goes to whichever window has the focus, so the dialog must hold it before the key is
    // pressed.
    ASSERT_TRUE(wait_focus(app, [&](unsigned long w) {
      if (w == dialog) return true;
      app.run_inside({"xdotool", "windowfocus", std::to_string(dialog)});
      return false;
    }));
    std::this_thread::sleep_for(500ms);  // the dialog hears of the focus
    if (n == 1) app.screenshot("save-dialog");
    app.run_inside({"xdotool", "key", step.keys});
    EXPECT_EQ(host.answer(id), step.answer) << step.name;
  }
  EXPECT_EQ(app.quit(), 0);
}


TEST(DesktopWindow, AnApprovalTheRealClaudeAsksForIsADesktopNotification) {
  SKIP_WITHOUT_DISPLAY();
  if (auto why = bus_stand_ins_missing()) GTEST_SKIP() << *why;
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir work;
  write_fixture_client(work.path());
  const fs::path data = work / "data", project = work / "project";
  for (const fs::path& p : {data, project, work / "home", work / "claude"}) fs::create_directories(p);
  // The fast model never names the session: it keeps its first message.
  test::FakeApi api(work.path(), Json{{"turns", Json::parse(R"([{"tool":"Bash",
    "input":{"command":"echo yes > allowed.txt","description":"Write"},"then":"Done."}])")},
                                      {"plain", Json::parse(R"([{"when":"Name the chat session","hang":true}])")}});
  // The scripted API asks for one shell command, and this points the host's models at it. It has
  // to be in the data folder before the session below starts the host.
  test::write_test_models(data, api.url());
  auto env = real_host_env(work.path(), data);
  // Both folders belong to the test, so the agent program finds no settings or sign-in of the
  // person running it.
  env["HOME"] = (work / "home").string();
  env["CLAUDE_CONFIG_DIR"] = (work / "claude").string();
  DesktopSession app(work.path(), env);
  ASSERT_TRUE(app.wait_err("window main shows http://127.0.0.1:")) << app.err();
  const fs::path mock_log = work / "notify.log";
  app.start_inside({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", mock_log.string()},
                   work / "notify.out");
  // The service starts after the app, but it must own its name before the session is made, as the
  // approval notification may follow at once.
  ASSERT_TRUE(eventually([&] { return owned_on_bus(app, "org.freedesktop.Notifications"); }));

  auto runtime = runtime_of(data);
  ASSERT_TRUE(runtime) << app.err();
  const auto port = std::uint16_t(runtime->value("port", 0));
  // The host's interface wants this token, which the host keeps in its data folder.
  const std::string token = parse_lenient(test::read_text(data / "host.json"))->value("token", "");
  const std::string auth = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  // Told whether or not the person is at the computer.
  auto prefs = test::http_request(port, "POST", "/api/vq/needs/prefs", R"({"away":false})", auth);
  ASSERT_TRUE(prefs && prefs->status == 200);
  // The "default" permission mode is what makes the command wait for an approval. The text doubles
  // as the session's title, since the request for a better name is left hanging.
  auto made = test::http_request(port, "POST", "/api/vq/sessions",
                                 dump_compact(Json{{"folder", project.string()}, {"text", "Write the file"},
                                                   {"device", "laptop-1"}, {"agent", {{"permissionMode", "default"}}}}),
                                 auth, 120s);
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : std::string()) << app.err();

  std::string shown;
  // The log may hold other notifications, so it is searched for the approval text rather than
  // taken by position.
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : notify_calls(mock_log))
      if (call.find("Needs your approval: ") != std::string::npos) shown = call;
    return !shown.empty();
  })) << app.err();
  // The title joins the space and the session's first message; the body names the tool and the
  // exact command to be approved.
  EXPECT_NE(shown.find("\"Personal \u00b7 Write the file\" \"Needs your approval: Bash: echo yes > allowed.txt\""),
            std::string::npos)
      << shown;
  // Nobody answers the approval: the app must quit in good order with the request still open.
  EXPECT_EQ(app.quit(), 0);
}

}  // namespace
}  // namespace ax::desktop
