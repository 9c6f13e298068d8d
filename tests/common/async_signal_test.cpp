#include "common/async_signal.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/first_of.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(AsyncSignal, RingBeforeWaitIsKeptAndLimitsEndWaits) {
  bool rang = test::run_task([]() -> Task<bool> {
    Doorbell bell(co_await boost::asio::this_coro::executor);
    bell.ring();
    co_return co_await bell.wait(std::chrono::milliseconds(1000));
  }());
  EXPECT_TRUE(rang);
  bool timed_out = test::run_task([]() -> Task<bool> {
    Doorbell bell(co_await boost::asio::this_coro::executor);
    co_return !co_await bell.wait(std::chrono::milliseconds(20));
  }());
  EXPECT_TRUE(timed_out);
}

TEST(AsyncSignal, WatchWakesWaitersFromAnotherThread) {
  Watch<int> w(0);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.set(1);
    w.set(2);
  });
  // The loop outlives the setter, which may still hold the bell it rang.
  boost::asio::io_context io;
  auto waited =
      boost::asio::co_spawn(io, w.wait_until([](int v) { return v == 2; }, std::chrono::seconds(10)), boost::asio::use_future);
  io.run();
  setter.join();
  bool reached = waited.get();
  EXPECT_TRUE(reached);
  EXPECT_FALSE(test::run_task(w.wait_until([](int v) { return v == 3; }, std::chrono::milliseconds(20))));
  EXPECT_FALSE(w.set_if([](int v) { return v == 0; }, 5));
  EXPECT_EQ(w.get(), 2);
}

TEST(AsyncSignal, TimedOutWaitsLeaveNoWaiterBehind) {
  Watch<int> w(0);
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(test::run_task(w.wait_until([](int v) { return v == 1; }, std::chrono::milliseconds(1))));
  }
  EXPECT_EQ(w.waiter_count(), 0u);
  w.set(1);  // rings no bell of an executor that is gone
}

// Rings the bell from its destructor, as a run's input does when its last
// owner lets go.
struct RingsWhenGone {
  std::shared_ptr<Doorbell> bell;
  ~RingsWhenGone() { bell->ring(); }
};

Task<void> wait_then_ring_when_gone(std::shared_ptr<Doorbell> bell) {
  RingsWhenGone last{bell};
  co_await bell->wait();
}

// A context torn down with a coroutine still waiting destroys its frame;
// a bell rung from there (the very bell it waited on) wakes nobody and
// breaks nothing.
TEST(AsyncSignal, BellsRungWhileTheirContextTearsDownAreQuiet) {
  auto io = std::make_unique<boost::asio::io_context>();
  auto bell = std::make_shared<Doorbell>(io->get_executor());
  boost::asio::co_spawn(*io, wait_then_ring_when_gone(bell), boost::asio::detached);
  io->poll();
  bell.reset();
  io.reset();
}

// Holders of one lock never overlap, even when each holds it across a
// suspension, and every waiter gets its turn.
TEST(AsyncSignal, AsyncLockHasOneHolderAtATime) {
  AsyncLock lock;
  int inside = 0, most = 0, done = 0;
  boost::asio::io_context io;
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto guard = co_await lock.lock();
          most = std::max(most, ++inside);
          co_await sleep_for(std::chrono::milliseconds(2));
          --inside;
          ++done;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(done, 8);
  EXPECT_FALSE(lock.held());
}

// Three slots for 200 coroutines on four threads: never more than three
// inside, every one served in the order it asked, and a waiter whose
// coroutine ends while it waits (its turn given up) takes no slot along.
TEST(AsyncSignal, AsyncSlotsServeTheWaitersInTurnAFewAtATime) {
  AsyncSlots slots(3);
  std::mutex mu;
  int inside = 0, most = 0;
  std::vector<int> order;
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  for (int i = 0; i < 200; ++i) {
    boost::asio::co_spawn(
        strand,
        [&, i]() -> Task<void> {
          auto guard = co_await slots.acquire();
          {
            std::lock_guard lock(mu);
            most = std::max(most, ++inside);
            order.push_back(i);
          }
          co_await sleep_for(std::chrono::milliseconds(1));
          std::lock_guard lock(mu);
          --inside;
        },
        boost::asio::detached);
  }
  // One that gives up its wait: a race it loses to a short timer.
  bool gave_up = false;
  boost::asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        auto wait = slots.acquire();
        auto timer = sleep_for(std::chrono::milliseconds(5));
        auto raced = co_await first_of(std::move(wait), std::move(timer));
        gave_up = raced.index() == 1;
      },
      boost::asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(most, 3);
  EXPECT_EQ(slots.most_held(), 3u);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(slots.held(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

// Waiters put ahead go before the others, in the order they were put
// there: one that joins with its flag set, and one moved there while it
// waits; the rest keep the order they came in.
TEST(AsyncSignal, AsyncSlotsServeTheWaitersPutAheadFirst) {
  AsyncSlots slots(1);
  std::vector<int> order;
  std::mutex mu;
  std::atomic<bool> flags[12];
  for (auto& f : flags) f.store(false);
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  std::optional<AsyncSlots::Guard> first;
  auto joined = [&]() -> Task<void> { first = co_await slots.acquire(); };
  boost::asio::co_spawn(strand, joined(), boost::asio::detached);
  io.poll();
  ASSERT_EQ(slots.held(), 1u);
  auto wait = [&](int i) -> Task<void> {
    auto guard = co_await slots.acquire(&flags[i]);
    std::lock_guard lock(mu);
    order.push_back(i);
  };
  for (int i = 0; i < 10; ++i) boost::asio::co_spawn(strand, wait(i), boost::asio::detached);
  flags[10].store(true);
  boost::asio::co_spawn(strand, wait(10), boost::asio::detached);
  io.restart();
  io.poll();
  ASSERT_EQ(slots.waiting(), 11u);
  flags[5].store(true);
  slots.put_ahead(&flags[5]);
  // Not waiting: nothing moves.
  slots.put_ahead(&flags[11]);
  first.reset();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{10, 5, 0, 1, 2, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(slots.held(), 0u);
}

}  // namespace
}  // namespace ax
