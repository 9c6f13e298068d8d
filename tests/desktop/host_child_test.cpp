/*
 * Tests how the host process is planned, started, listened to and stopped, mostly with a scripted
 * fake in its place. FakeHostRun writes the steps to a file and sets the variables that lead
 * start_host_process to the fake, so it has to be made before the start. What the fake receives
 * lands in a file that the tests poll. What the app prints, reports as failures and opens in its
 * window is read from TestApp.
 */
#include "host_child.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "deep_links.hpp"
#include "desktop_doubles.hpp"
#include "support/test_support.hpp"
#include "window_actions.hpp"

namespace ax::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doubles::TestApp;

const fs::path kFakeHost = fs::path(AX_DESKTOP_FAKES) / "host";

// A development tree whose host is the scripted fake.
struct FakeHostRun {
  FakeHostRun(const std::vector<std::string>& steps)
      : root_env("PELORCAST_DEV_ROOT", dir.path().string()),
        bin_env("PELORCAST_HOST_BIN", kFakeHost.string()),
        script_env("FAKE_HOST_SCRIPT", (dir / "script").string()),
        record_env("FAKE_HOST_RECORD", (dir / "input").string()) {
    std::string script;
    for (const auto& s : steps) script += s + "\n";
    test::write_text(dir / "script", script);
  }
  // Empty until the fake has made its record, so wait_input can begin polling before that.
  std::string input() { return fs::exists(dir / "input") ? test::read_text(dir / "input") : std::string(); }
  bool wait_input(std::string_view text, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (input().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Declared before the variables because members are built in this order and their values come
  // from its path.
  test::TempDir dir;
  test::ScopedEnv root_env, bin_env, script_env, record_env;
};

TEST(HostChild, ErrorTailChoosesTheLineShown) {
  struct Case {
    std::vector<std::string> lines;
    std::string shown;
  };
  const std::string stopped = "the Pelorcast host stopped while starting";
  // A line holding "error" in lower case is preferred to later lines and shown without its outer
  // spaces; otherwise the last line is shown. "Error" with a capital does not count.
  const Case cases[] = {
      {{}, stopped},
      {{"one", "  an error here  ", "three"}, stopped + " \u2014 an error here"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, stopped + " \u2014 9"},
      {{"Error: capital", "later"}, stopped + " \u2014 later"},
      {{"old error", "Error: capital"}, stopped + " \u2014 old error"},
  };
  for (const auto& c : cases) {
    ErrorTail tail;
    for (const auto& l : c.lines) tail.add(l);
    EXPECT_EQ(tail.stopped_text(), c.shown);
  }
  ErrorTail nine;
  // Had all nine lines been kept, "error first" would be shown. Getting 9 proves that the tail
  // holds at most eight.
  for (int i = 1; i <= 9; ++i) nine.add(i == 1 ? "error first" : std::to_string(i));
  EXPECT_EQ(nine.stopped_text(), stopped + " \u2014 9") << "the first line left the tail";
}

TEST(HostChild, TheTokenIsNeverShown) {
  EXPECT_EQ(redact_token("http://127.0.0.1:4630/?t=abc123"), "http://127.0.0.1:4630/?t=\u2026");
  // The value ends at the next & and the rest of the query stays. The t= after # is not part of
  // the query and is left alone.
  EXPECT_EQ(redact_token("http://h/?a=1&t=abc&b=2#t=x"), "http://h/?a=1&t=\u2026&b=2#t=x");
  EXPECT_EQ(redact_token("http://h/path"), "http://h/path");
  // The text need not be a valid URL. The t inside "at" is no match, and an empty value is marked
  // like a full one.
  EXPECT_EQ(redact_token("bad url?at=1&t="), "bad url?at=1&t=\u2026");
}

TEST(HostChild, LaunchPlanOfADevelopmentTree) {
  test::TempDir root;
  test::ScopedEnv dev("PELORCAST_DEV_ROOT", root.path().string());
  test::ScopedEnv bin("PELORCAST_HOST_BIN", std::nullopt);
  auto plan = make_launch_plan();
  ASSERT_TRUE(plan);
  // With no built pages in the tree, the plan takes the ui folder itself.
  EXPECT_EQ(plan->ui, root / "ui");
  EXPECT_EQ(plan->host, root.path() / "host" / "target" / "debug" / "ax-host");
  EXPECT_FALSE(plan->remote);
  EXPECT_FALSE(host_environment(*plan, "0").contains("PELORCAST_REMOTE_DIR"));

  fs::create_directories(root / "ui" / "dist" / "browser");
  test::write_text(root.path() / "ui" / "dist" / "browser" / "index.html", "x");
  fs::create_directories(root.path() / "desktop" / "pelorcast" / "resources" / "remote");
  // The same root now gives another plan, so the disk has to be looked at on each call.
  plan = make_launch_plan();
  EXPECT_EQ(plan->ui, root.path() / "ui" / "dist" / "browser");
  EXPECT_EQ(plan->remote, root.path() / "desktop" / "pelorcast" / "resources" / "remote");
  auto env = host_environment(*plan, "4630");
  EXPECT_EQ(env["PELORCAST_REMOTE_DIR"], plan->remote->string());
  EXPECT_EQ(env["PORT"], "4630");
  EXPECT_EQ(env["PELORCAST_SHELL"], "1");
  EXPECT_EQ(env["PELORCAST_EXIT_WITH_STDIN"], "1");
}

TEST(HostChild, HostBinWithoutADevelopmentTreeHasNoEffect) {
  test::ScopedEnv dev("PELORCAST_DEV_ROOT", std::nullopt);
  test::ScopedEnv bin("PELORCAST_HOST_BIN", "/somewhere/else");
  auto plan = make_launch_plan();
  ASSERT_TRUE(plan);
  // PELORCAST_HOST_BIN counts only together with a development root; without one the host is the
  // program beside the running one.
  EXPECT_EQ(plan->host, fs::read_symlink("/proc/self/exe").parent_path() / "ax-host");
}

TEST(HostChild, PortIsZeroWhenTheUsualOneIsTaken) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4630);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On Linux a port that is bound but not listening can still be bound by another socket if both
  // set SO_REUSEADDR, so the test listens as well. If another program holds 4630 this fails, but
  // the port is taken all the same and the check below still holds.
  bool mine = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0;
  EXPECT_EQ(probe_port(), "0");  // taken by us, or by someone else
  ::close(s);
  if (!mine) GTEST_SKIP() << "port 4630 is in use on this computer";
}

TEST(HostChild, DyingWhileStartingShowsTheErrorLine) {
  FakeHostRun run({"out a log line", "err starting up", "err fatal error: no data folder", "err bye", "exit 3"});
  test::TempDir dir;
  TestApp t(dir.path());
  // The checks follow without a wait, so start_host_process must not return before the host is
  // ready or gone and its output has been read.
  start_host_process(t.app, std::make_shared<AppShellOps>(*t.app));
  const std::string text = "the Pelorcast host stopped while starting \u2014 fatal error: no data folder";
  EXPECT_TRUE(doubles::has_line(t.output.err(), "Pelorcast could not start: " + text));
  EXPECT_EQ(t.ui.failures, (std::vector<std::string>{text}));
  EXPECT_TRUE(doubles::has_line(t.output.out(), "a log line"));
  EXPECT_TRUE(doubles::has_line(t.output.err(), "starting up")) << "standard error is echoed";
}

TEST(HostChild, AMissingHostProgramSaysWhere) {
  test::TempDir root;
  test::ScopedEnv dev("PELORCAST_DEV_ROOT", root.path().string());
  test::ScopedEnv bin("PELORCAST_HOST_BIN", (root / "nothing-here").string());
  TestApp t(root.path());
  start_host_process(t.app, std::make_shared<AppShellOps>(*t.app));
  // A program that cannot be started is told apart from a host that stopped while starting: the
  // text names the path and ends with the system's reason.
  EXPECT_EQ(t.ui.failures, (std::vector<std::string>{"could not start the Pelorcast host (" +
                                                     (root / "nothing-here").string() + "): No such file or directory"}));
}

TEST(HostChild, ReadyHostGetsItsEnvironmentLinksUpdateAndRequests) {
  // The wait-input step holds the fake back until the update line has reached it, which fixes the
  // order of the input. The outhex step sends bytes that are not valid UTF-8; the request and the
  // plain line after it must still get through.
  FakeHostRun run({"out first log line", "out PELORCAST_READY", "ready http://127.0.0.1:1/?t=secret  ",
                   "wait-input \"op\":\"update\"", "outhex 50454c4f52434153545f5348454c4c20ff fe",
                   "out PELORCAST_SHELL {\"id\":\"s7\",\"op\":\"nope\"}", "out after"});
  test::TempDir dir;
  TestApp t(dir.path());
  t.ui.add("main");
  // Both links are opened before there is a host, so they have to be kept and sent in the same
  // order once it is ready.
  open_link(*t.app, "pelorcast://session/1");
  open_link(*t.app, "pelorcast://session/2");
  start_host_process(t.app, std::make_shared<AppShellOps>(*t.app));

  // The answer names the request's id in "re". It comes after the update line, so once it is there
  // the input checked below is complete.
  ASSERT_TRUE(run.wait_input(R"({"error":"unknown","re":"s7"})")) << run.input();
  std::string input = run.input();
  auto first = input.find(R"(VQ_SHELL {"front":"main","op":"open","url":"pelorcast://session/1"})");
  auto second = input.find(R"(VQ_SHELL {"front":"main","op":"open","url":"pelorcast://session/2"})");
  auto update = input.find(R"(VQ_SHELL {"op":"update","update":{"current":"0.8.4")");
  ASSERT_NE(first, std::string::npos) << input;
  EXPECT_LT(first, second);
  EXPECT_LT(second, update);
  // The spaces after the ready address are dropped and the window's name is added to the query.
  EXPECT_EQ(t.ui.window("main").address, "http://127.0.0.1:1/?t=secret&window=main");
  // Output arrives while the test runs on. "after" is the script's last line, so the first two
  // entries are settled once it is seen.
  ASSERT_TRUE(t.output.wait_for([](doubles::RecordingOutput& o) { return doubles::has_line(o.out(), "after"); }));
  EXPECT_EQ(t.output.out()[0], "first log line");
  EXPECT_EQ(t.output.out()[1], "PELORCAST_READY");

  std::string env = test::read_text(run.dir / "input.env");
  for (auto want : {"PELORCAST_SHELL=1\n", "PELORCAST_EXIT_WITH_STDIN=1\n"}) EXPECT_NE(env.find(want), std::string::npos);
  EXPECT_NE(env.find("PELORCAST_UI_DIR=" + (run.dir / "ui").string() + "\n"), std::string::npos);
  // Either port is right, as 4630 may be in use on the computer running the test.
  EXPECT_TRUE(env.find("PORT=4630\n") != std::string::npos || env.find("PORT=0\n") != std::string::npos);
  EXPECT_EQ(env.find("PELORCAST_REMOTE_DIR="), std::string::npos);

  // A host that stops at once is not waited for: with a grace of an hour,
  // the stop ends at all only at the host's own end.
  t.app->sidecar.stop_host(std::chrono::hours(1));
}

TEST(HostChild, AHostIgnoringTheEndOfItsInputIsKilledAfterSixSeconds) {
  FakeHostRun run({"ready http://127.0.0.1:1/?t=x", "ignore-eof"});
  test::TempDir dir;
  TestApp t(dir.path());
  start_host_process(t.app, std::make_shared<AppShellOps>(*t.app));
  // Makes sure that the stop meets a host that is up and taking input.
  ASSERT_TRUE(run.wait_input("\"op\":\"update\""));
  // It never ends by itself: a stop that ends at all killed it.
  auto started = std::chrono::steady_clock::now();
  t.app->sidecar.stop_host();
  // The bound sits 100 ms under six seconds to allow for timing differences. There is no upper
  // bound, so a slow computer does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5900ms);
  // After the stop there is no host to write to, and the call reports that with false.
  EXPECT_FALSE(send_shell_line(*t.app, Json{{"op", "update"}}));
}

TEST(HostChild, ABadServiceUrlIsReportedWithoutItsToken) {
  // The bracket of the IPv6 address is never closed, so the address cannot be parsed, yet the
  // message still has to hide the token.
  FakeHostRun run({"ready http://[::1/?t=SECRET-TOKEN-42"});
  test::TempDir dir;
  TestApp t(dir.path());
  t.ui.add("main");
  start_host_process(t.app, std::make_shared<AppShellOps>(*t.app));
  auto err = t.output.err();
  // Exactly one line, so the address is not also echoed in its raw form.
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(err[0].starts_with("bad service URL http://[::1/?t=\u2026: ")) << err[0];
  for (const auto& l : err) EXPECT_EQ(l.find("SECRET-TOKEN-42"), std::string::npos);
  EXPECT_EQ(t.ui.window("main").address, "") << "the loading page stays";
}

}  // namespace
}  // namespace ax::desktop
