// The table of running sessions following its runs' state events.
#include "sessions/live_runs.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(LiveRunsStateEvents, TheRunThatReportsASessionTakesItsPlace) {
  test::IoThreads io{1};
  auto runs = std::make_shared<LiveRuns>();
  std::mutex mu;
  std::vector<std::string> woken;
  runs->set_stream_wake([&](const std::string& id) {
    std::lock_guard lock(mu);
    woken.push_back(id);
  });
  auto first = make_session_run(io.executor(), SessionRunConfig{});
  auto second = make_session_run(io.executor(), SessionRunConfig{});
  const Json state{{"t", "state"}, {"state", "busy"}, {"sessionId", "s-1"}};

  EXPECT_TRUE(on_session_state_event(runs, first, state));
  EXPECT_EQ(runs->find_live_run("s-1"), first);
  // The same runner again: nothing changes, nobody is woken.
  EXPECT_FALSE(on_session_state_event(runs, first, state));
  // A new runner of that session takes its place.
  EXPECT_TRUE(on_session_state_event(runs, second, state));
  EXPECT_EQ(runs->find_live_run("s-1"), second);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(woken, (std::vector<std::string>{"s-1", "s-1"}));
  }

  const Json others[] = {
      Json{{"t", "queue"}, {"sessionId", "s-2"}},
      Json{{"t", "state"}, {"sessionId", nullptr}},
      Json{{"t", "State"}, {"sessionId", "s-2"}},
      Json::array(),
  };
  for (const Json& e : others) EXPECT_FALSE(on_session_state_event(runs, first, e)) << e;
  std::weak_ptr<SessionRun> gone;
  {
    auto short_lived = make_session_run(io.executor(), SessionRunConfig{});
    gone = short_lived;
  }
  EXPECT_FALSE(on_session_state_event(runs, gone, Json{{"t", "state"}, {"sessionId", "s-3"}}));
  EXPECT_EQ(runs->find_live_run("s-2"), nullptr);
  EXPECT_EQ(runs->find_live_run("s-3"), nullptr);
}

TEST(LiveRunsStateEvents, ARegisteredRunsOwnEventsReachTheTable) {
  test::IoThreads io{1};
  auto runs = std::make_shared<LiveRuns>();
  std::atomic<int> woken{0};
  runs->set_stream_wake([&](const std::string&) { ++woken; });
  auto run = make_session_run(io.executor(), SessionRunConfig{});
  register_session_run(runs, run, "key-1");
  broadcast_run_event(*run, Json{{"t", "state"}, {"state", "busy"}, {"sessionId", "s-9"}});
  EXPECT_TRUE(test::poll_until([&] { return runs->find_live_run("s-9") == run; }));
  EXPECT_EQ(runs->find_live_run("key-1"), run);
  EXPECT_EQ(woken.load(), 1);
}

}  // namespace
}  // namespace ax
