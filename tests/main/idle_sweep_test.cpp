/*
 * Runs the idle sweep task on IO threads against a store in a temporary directory and checks which
 * sessions it archives, deletes or leaves alone. One test uses a 50 ms period and real waiting;
 * the other passes in its own sleep and clock functions, so an hour goes by at once. In both, the
 * test thread reads the store while the detached task works, and an atomic flag asks the task to
 * end.
 */
#include "main/idle_sweep.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "common/time_text.hpp"
#include "runner/runner_fixture.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// The sweep goes on after the start: a session that becomes due later is
// archived or deleted by a later pass, and the task ends with the stop.
TEST(IdleSweep, SweepsAgainEachPeriodUntilTheStop) {
  test::TempDir dir;
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "dev");
  std::int64_t now = now_ms();
  create_session_record(*store, Json{{"id", "old"}, {"lastActivityAt", now - kDeleteAfterMs - 1000}});
  create_session_record(*store, Json{{"id", "quiet"}, {"lastActivityAt", now - kArchiveAfterMs - 1000}});
  create_session_record(*store, Json{{"id", "fresh"}, {"lastActivityAt", now}});

  test::IoThreads io;
  std::atomic<bool> stopped{false};
  boost::asio::co_spawn(io.executor(), run_idle_sweep_task(store, [&] { return stopped.load(); }, IdleSweepDeps{50ms, {}, {}}),
                        boost::asio::detached);
  bool swept = false;
  // Up to 400 tries 25 ms apart allow about ten seconds, and the loop ends early once both changes
  // show.
  for (int i = 0; i < 400 && !swept; ++i) {
    auto quiet = get_session(*store, "quiet");
    swept = !get_session(*store, "old") && quiet && quiet->is_archived();
    if (!swept) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(swept);
  EXPECT_FALSE(get_session(*store, "fresh")->is_archived());

  stopped = true;
  // Four periods let a pass already under way finish before the new row appears; the 300 ms after
  // it give a task still running six chances to delete that row.
  std::this_thread::sleep_for(200ms);
  create_session_record(*store, Json{{"id", "after"}, {"lastActivityAt", now - kDeleteAfterMs - 1000}});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(get_session(*store, "after"));
}

// A clock the test drives: sleeps end once its time has passed their end.
struct VirtualClock {
  std::atomic<std::int64_t> at{0};
  std::atomic<int> sleeps{0};
  Watch<std::int64_t> moved{0};
  std::int64_t now() { return at.load(); }
  Task<void> sleep(std::chrono::milliseconds d) {
    const std::int64_t until = at.load() + d.count();
    // Counted after the deadline is fixed, so whoever sees the new count can move the clock
    // without shifting that deadline.
    ++sleeps;
    co_await moved.wait_until([until](std::int64_t t) { return t >= until; });
  }
  void set(std::int64_t t) {
    // Stored before waking sleepers, so a woken task that calls now() does not read the older
    // time.
    at = t;
    moved.set(t);
  }
};

// The first pass comes an hour after the start: not at 59 minutes, at 61.
TEST(IdleSweep, TheFirstPassIsAnHourAfterTheStart) {
  test::TempDir dir;
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "dev");
  auto clock = std::make_shared<VirtualClock>();
  const std::int64_t start = now_ms();
  clock->set(start);
  create_session_record(*store, Json{{"id", "quiet"}, {"lastActivityAt", start - kArchiveAfterMs - 1000}});

  test::IoThreads io;
  std::atomic<bool> stopped{false};
  IdleSweepDeps deps{kIdleSweepPeriod, [clock](std::chrono::milliseconds d) { return clock->sleep(d); },
                     [clock] { return clock->now(); }};
  boost::asio::co_spawn(io.executor(), run_idle_sweep_task(store, [&] { return stopped.load(); }, deps),
                        boost::asio::detached);
  const std::int64_t minute = 60'000;
  // Moving the clock before this sleep began would count the hour from minute 59, and minute 61
  // would not end it.
  ASSERT_TRUE(test::poll_until([&] { return clock->sleeps.load() == 1; }));
  clock->set(start + 59 * minute);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(get_session(*store, "quiet")->is_archived());
  clock->set(start + 61 * minute);
  EXPECT_TRUE(test::poll_until([&] { return get_session(*store, "quiet")->is_archived(); }));
  stopped = true;
  // A sleep begun at minute 61 ends at 121, so this wakes the task with the flag already set.
  clock->set(start + 200 * minute);
}

}  // namespace
}  // namespace ax
