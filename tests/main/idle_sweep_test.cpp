#include "main/idle_sweep.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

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
  boost::asio::co_spawn(io.executor(), run_idle_sweep_task(store, [&] { return stopped.load(); }, 50ms),
                        boost::asio::detached);
  bool swept = false;
  for (int i = 0; i < 400 && !swept; ++i) {
    auto quiet = get_session(*store, "quiet");
    swept = !get_session(*store, "old") && quiet && quiet->is_archived();
    if (!swept) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(swept);
  EXPECT_FALSE(get_session(*store, "fresh")->is_archived());

  stopped = true;
  std::this_thread::sleep_for(200ms);
  create_session_record(*store, Json{{"id", "after"}, {"lastActivityAt", now - kDeleteAfterMs - 1000}});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(get_session(*store, "after"));
}

}  // namespace
}  // namespace ax
