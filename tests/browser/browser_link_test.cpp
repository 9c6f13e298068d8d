// The child link against the stand-in npx (tests/fakes/npx): requests and
// answers, the child's own requests, the stderr tail, a child that stops
// in every way, the stop and its ending of a profile's leftover browsers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "browser/browser_link.hpp"
#include "common/async_signal.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mode reaches the fake through its environment and picks how it behaves. The log path lies in
// the test's own folder, which is where events() reads back what the child recorded.
BrowserChildSpec fake_spec(const test::TempDir& dir, const std::string& mode, const fs::path& profile) {
  BrowserChildSpec spec;
  spec.program = (test::fakes_dir() / "npx" / "npx").string();
  spec.args = {"--user-data-dir", profile.string(), "--output-dir", (profile / "out").string()};
  spec.environment = {{"PATH", "/usr/bin:/bin"}, {"FAKE_NPX_MODE", mode}, {"FAKE_NPX_LOG", (dir / "log").string()}};
  spec.folder = dir.path();
  spec.profile = profile;
  return spec;
}

std::vector<Json> events(const test::TempDir& dir, const std::string& name) {
  return test::logged_events(dir / "log", name);
}

// The handshake that the link tests send first, before they list or call tools.
Json initialize_params() {
  return Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}};
}

TEST(BrowserLink, TheStoppedMessageAndTheTail) {
  EXPECT_EQ(browser_stopped_message(""), "Playwright MCP stopped.");
  // Blank lines and lines of spaces are dropped, then the last three of a, b, c and d are joined,
  // so a is lost.
  EXPECT_EQ(browser_stopped_message("a\n\n  \nb\nc\nd\n"), "Playwright MCP stopped: b · c · d");
  std::string tail;
  std::string line;
  // Each é is two bytes, so a cut made by byte count can land in the middle of one.
  for (int i = 0; i < 2500; ++i) line += "é";  // 5000 bytes
  append_stderr_tail(tail, line);
  EXPECT_LE(tail.size(), kBrowserStderrTail);
  // In UTF-8 a byte whose top two bits are 10 continues a character. The tail must not begin with
  // one, or its first character would be broken.
  EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80u);
  // The line was passed without a newline, so append_stderr_tail adds it.
  EXPECT_EQ(tail.back(), '\n');
}

TEST(BrowserLink, RequestsGetTheirAnswersAndTheChildsRequestsAreAnswered) {
  test::TempDir dir;
  // The coroutine reaches dir through the lambda object, so that object must outlive it; keeping
  // it in a named variable until run_task returns does this. The checks inside are EXPECT because
  // ASSERT contains a plain return, which a coroutine does not allow.
  auto job = [&]() -> Task<void> {
    auto link = co_await open_playwright_link(fake_spec(dir, "", dir / "profile"));
    EXPECT_TRUE(link.has_value());
    auto first = co_await browser_rpc_request(**link, "initialize", initialize_params(), 30000);
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ((*first)["serverInfo"]["name"], "fake");
    auto listed = co_await browser_rpc_request(**link, "tools/list", Json::object(), 30000);
    EXPECT_EQ((*listed)["tools"].size(), 25u);
    co_await stop_browser_child(*link);
    EXPECT_FALSE((*link)->alive());
    // A request on a stopped link comes back as an error, so callers need no check of alive()
    // beforehand.
    auto after = co_await browser_rpc_request(**link, "tools/list", Json::object(), 30000);
    EXPECT_FALSE(after.has_value());
  };
  test::run_task(job());
  // "roots/list" with id "r1" was answered with no roots.
  auto roots = events(dir, "roots");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["message"], Json::parse(R"({"jsonrpc":"2.0","id":"r1","result":{"roots":[]}})"));
  // The child saw its input close, once: an orderly stop begins by ending standard input, not with
  // a signal.
  EXPECT_EQ(events(dir, "stdin-end").size(), 1u);
}

// A child that stops in the middle of a call leaves the link stopped, the
// waiting request failing with the stopped message.
TEST(BrowserLink, AChildThatStopsMidCallFailsTheCall) {
  struct Case {
    const char* mode;
    std::string want;
  };
  // The wanted text is compared as a prefix. In the second case the full stop straight after
  // "stopped" shows that no lines from standard error were added, where the first case has a colon
  // and three of them.
  const Case cases[] = {{"exit-mid-call", "Playwright MCP stopped: first trouble · second trouble · third trouble"},
                        {"endless-line", "Playwright MCP stopped."}};
  for (const Case& c : cases) {
    test::TempDir dir;
    auto job = [&]() -> Task<void> {
      auto link = co_await open_playwright_link(fake_spec(dir, c.mode, dir / "profile"));
      (void)co_await browser_rpc_request(**link, "initialize", initialize_params(), 30000);
      Json params = Json{{"name", "browser_snapshot"}, {"arguments", Json::object()}};
      auto call = co_await browser_rpc_request(**link, "tools/call", std::move(params), 120000);
      EXPECT_FALSE(call.has_value()) << c.mode;
      // EXPECT_FALSE lets the coroutine go on after a failure, and error() may not be read when
      // the call holds a value.
      if (!call) {
        EXPECT_EQ(call.error().substr(0, c.want.size()), c.want) << c.mode << ": " << call.error();
      }
      EXPECT_FALSE((*link)->alive()) << c.mode;
      // Here the child is already gone, so this also covers stopping a link that has ended by
      // itself.
      co_await stop_browser_child(*link);
    };
    test::run_task(job());
  }
}

TEST(BrowserLink, AFloodOfStandardErrorKeepsTheTailShort) {
  test::TempDir dir;
  auto job = [&]() -> Task<void> {
    auto link = co_await open_playwright_link(fake_spec(dir, "flood-stderr", dir / "profile"));
    auto first = co_await browser_rpc_request(**link, "initialize", initialize_params(), 30000);
    EXPECT_TRUE(first.has_value());
    // Standard error arrives separately from the answers, so the flood gets half a second to come
    // in before the tail is measured.
    co_await sleep_for(500ms);
    EXPECT_LE((*link)->stderr_tail().size(), kBrowserStderrTail);
    // The limit alone would also hold for an empty tail; this shows that some of the flood was
    // kept.
    EXPECT_NE((*link)->stderr_tail().find("flood"), std::string::npos);
    co_await stop_browser_child(*link);
  };
  test::run_task(job());
}

TEST(BrowserLink, AChildThatIgnoresItsEndIsTerminatedThenKilled) {
  test::TempDir dir;
  auto job = [&]() -> Task<void> {
    auto link = co_await open_playwright_link(fake_spec(dir, "ignore-eof", dir / "profile"));
    (void)co_await browser_rpc_request(**link, "initialize", initialize_params(), 30000);
    // The pid is copied before the stop, so that the process itself can be looked up afterwards.
    const pid_t pid = (*link)->pid;
    auto started = std::chrono::steady_clock::now();
    co_await stop_browser_child(*link);
    auto took = std::chrono::steady_clock::now() - started;
    // The stop has to sit through two waits, one after closing the input and one after SIGTERM,
    // before it kills. A shorter time would mean that the child lost part of its chance to leave
    // by itself.
    EXPECT_GE(took, 6900ms);
    EXPECT_TRUE(test::process_gone(pid));
  };
  test::run_task(job());
  auto ended = events(dir, "stdin-end");
  auto termed = events(dir, "sigterm");
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(termed.size(), 1u);
  const auto gap = termed[0]["at"].get<std::int64_t>() - ended[0]["at"].get<std::int64_t>();
  // The lower limit shows that SIGTERM does not follow at once on the end of input. The upper one
  // is wide, to allow for a slow machine.
  EXPECT_GE(gap, 3800);
  EXPECT_LE(gap, 30000);
}

// The stop ends the browsers of its own profile only: one argument exactly
// --user-data-dir=<profile>, never a longer path that starts the same.
TEST(BrowserLink, TheStopEndsOnlyItsOwnProfilesLeftovers) {
  test::TempDir dir;
  const fs::path profile = dir / "sessions" / "abc";
  auto job = [&]() -> Task<void> {
    auto link = co_await open_playwright_link(fake_spec(dir, "leftover", profile));
    (void)co_await browser_rpc_request(**link, "initialize", initialize_params(), 30000);
    // Both leftover browsers must be running before the stop. Otherwise it could find nothing to
    // end, and the survival of the second would prove nothing.
    EXPECT_TRUE(test::poll_until([&] { return events(dir, "leftover").size() == 2; }, 30s));
    co_await stop_browser_child(*link);
  };
  test::run_task(job());
  auto leftovers = events(dir, "leftover");
  ASSERT_EQ(leftovers.size(), 2u);
  const pid_t own = leftovers[0]["pid"].get<pid_t>();
  const pid_t other = leftovers[1]["pid"].get<pid_t>();
  // The second browser's folder is the profile's path with one letter added, abcd beside abc,
  // which a comparison by prefix would wrongly match.
  EXPECT_EQ(leftovers[1]["dir"], profile.string() + "d");
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(own); }, 10s));
  EXPECT_TRUE(test::process_alive(other));
  // Asked for the longer path, the search does find the survivor. It was therefore spared because
  // its path differs, not because the search could not see it.
  EXPECT_EQ(find_profile_browsers(profile.string() + "d"), std::vector<pid_t>{other});
  ::kill(other, SIGKILL);
}

}  // namespace
}  // namespace ax

#include "browser/browser_setup.hpp"
#include "browser/browser_tools.hpp"
#include "common/env.hpp"
#include "support/playwright_setup.hpp"

namespace ax {
namespace {

// The pinned server's live tools/list is the list the host keeps.
TEST(BrowserLink, TheRealServersToolListIsTheRecordedOne) {
  test::TempDir dir;
  const fs::path pw = test::prepare_real_playwright(dir.path());
  fs::create_directories(dir / "work");
  BrowserChildSpec spec;
  spec.environment = filter_browser_environment(process_env_map());
  spec.environment["PLAYWRIGHT_BROWSERS_PATH"] = pw.string();
  // A home inside the temporary directory keeps npm's cache and settings apart from those of the
  // person running the test.
  spec.environment["HOME"] = dir.path().string();
  // npx asks before it installs a package, and here its standard input carries the protocol, so
  // nobody could answer the question.
  spec.environment["npm_config_yes"] = "true";
  spec.environment["npm_config_update_notifier"] = "false";
  // The search uses the child's PATH, not the test's, so the environment has to be filled in
  // first.
  spec.program = find_in_path("npx", spec.environment["PATH"]).value_or("npx");
  spec.profile = dir / "profile";
  spec.args = browser_child_arguments(true, spec.profile, dir / "profile" / "out");
  spec.folder = dir / "work";
  auto job = [&]() -> Task<void> {
    auto link = co_await open_playwright_link(spec);
    EXPECT_TRUE(link.has_value());
    // Three minutes, because npx may have to download the package before the server can answer its
    // first request.
    auto first = co_await browser_rpc_request(**link, "initialize", initialize_params(), 180000);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error());
    auto listed = co_await browser_rpc_request(**link, "tools/list", Json::object(), 60000);
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      // The arrays are compared whole, so a tool that is added, dropped, reordered or described
      // differently fails here and means the recorded list must be renewed.
      EXPECT_EQ((*listed)["tools"], recorded_playwright_tools()["tools"]);
    }
    co_await stop_browser_child(*link);
  };
  test::run_task(job());
}

}  // namespace
}  // namespace ax
