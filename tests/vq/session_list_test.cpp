// The debounced refresh of the screens' session lists, on a clock the test
// drives.
#include "vq/session_list.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// Polls a condition for up to 30 s.
template <class F>
bool eventually(F condition) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

struct DrivenRefresh {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  Watch<std::int64_t> clock{0};
  std::mutex mu;
  std::vector<std::string> refreshed;
  std::shared_ptr<VqState> vq;

  DrivenRefresh() {
    VqStateDeps deps;
    deps.ex = io.get_executor();
    deps.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      const std::int64_t until = clock.get() + d.count();
      co_await clock.wait_until([until](std::int64_t now) { return now >= until; });
    };
    deps.refresh_lists = [this](const std::string& name) {
      std::lock_guard lock(mu);
      refreshed.push_back(name);
    };
    vq = std::make_shared<VqState>(std::move(deps));
    runner = std::thread([this] { io.run(); });
  }
  ~DrivenRefresh() {
    clock.set(1'000'000'000);
    work.reset();
    runner.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return refreshed;
  }
  // Schedules and waits until the new refresh sleeps on the clock.
  void schedule(std::optional<std::string> name, std::size_t sleeping_after) {
    schedule_session_list_refresh(vq, std::move(name));
    ASSERT_TRUE(eventually([&] { return clock.waiter_count() == sleeping_after; }));
  }
  void advance_to(std::int64_t t, std::size_t sleeping_after) {
    clock.set(t);
    ASSERT_TRUE(eventually([&] { return clock.waiter_count() == sleeping_after; }));
  }
};

TEST(SessionListRefresh, ABurstForOneSpaceIsOneRefreshAfterTheLast) {
  DrivenRefresh r;
  r.schedule("t-1", 1);
  r.advance_to(100, 1);
  r.schedule("t-1", 2);
  r.advance_to(200, 2);
  r.schedule("t-1", 3);
  // Another space in between has a refresh of its own.
  r.schedule("t-2", 4);
  r.schedule(std::nullopt, 5);
  // 300 ms after the first two requests: they were followed by others.
  r.advance_to(450, 3);
  EXPECT_TRUE(r.seen().empty());
  r.advance_to(499, 3);
  EXPECT_TRUE(r.seen().empty());
  r.advance_to(500, 0);
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 3; }));
  auto seen = r.seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"*", "t-1", "t-2"}));
  // A request after the refresh is a refresh of its own.
  r.schedule("t-1", 1);
  r.advance_to(800, 0);
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 4; }));
  EXPECT_EQ(r.seen().back(), "t-1");
}

}  // namespace
}  // namespace ax
