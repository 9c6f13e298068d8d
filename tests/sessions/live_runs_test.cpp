// The table of running sessions following its runs' state events.
#include "sessions/live_runs.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/claude_process.hpp"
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

// The runs the stop sees end: each run open when it closed the table and
// each entered since, once, whether it has exited since or not; a run
// entered later takes no message and does not start its claude.
TEST(LiveRunsAtTheStop, EveryRunOpenAtTheStopAndEveryOneEnteredSinceIsSeen) {
  test::IoThreads io{1};
  auto runs = std::make_shared<LiveRuns>();
  auto before = make_session_run(io.executor(), SessionRunConfig{});
  register_session_run(runs, before, "key-before");
  EXPECT_TRUE(runs->runs_since_stop().empty());
  runs->close_for_stop();
  EXPECT_TRUE(run_closed_for_stop(*before));
  auto later = make_session_run(io.executor(), SessionRunConfig{});
  register_session_run(runs, later, "key-later");
  // Entered again under another key, it is still one run.
  register_session_run(runs, later, "key-again");
  EXPECT_TRUE(run_closed_for_stop(*later));
  EXPECT_EQ(runs->runs_since_stop(), (std::vector<std::shared_ptr<SessionRun>>{before, later}));
  auto fed = feed_session_message(*later, Json("Hello"), MessageMeta{});
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().code, "stopping");
  // Its start fails at once with the stop's sentence: the run has exited.
  start_claude_run(later);
  EXPECT_TRUE(later->exited.get());
  const StartOutcome outcome = later->start_outcome.get();
  EXPECT_EQ(outcome.kind, StartOutcome::failed);
  EXPECT_EQ(outcome.code, std::optional<std::string>("stopping"));
  EXPECT_EQ(outcome.message, "Pelorcast is stopping.");
  EXPECT_TRUE(test::poll_until([&] { return runs->find_live_run("key-later") == nullptr; }));
  EXPECT_EQ(runs->runs_since_stop(), (std::vector<std::shared_ptr<SessionRun>>{before, later}));
}

}  // namespace
}  // namespace ax
