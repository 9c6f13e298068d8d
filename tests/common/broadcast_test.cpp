#include "common/broadcast.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "common/first_of.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(Broadcast, EveryReceiverGetsEachItemInOrder) {
  BroadcastChannel<int> ch(4);
  auto a = ch.subscribe();
  auto b = ch.subscribe();
  ch.send(1);
  ch.send(2);
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(rx->try_recv()->value, 1);
    EXPECT_EQ(rx->try_recv()->value, 2);
    EXPECT_FALSE(rx->try_recv());
  }
}

TEST(Broadcast, RecvWaitsForASendFromAnotherThread) {
  BroadcastChannel<std::string> ch(8);
  auto rx = ch.subscribe();
  std::thread sender;
  auto got = test::run_task([&]() -> Task<std::string> {
    sender = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ch.send("hello");
    });
    auto item = co_await rx.recv();
    co_return item.value.value_or("");
  }());
  sender.join();
  EXPECT_EQ(got, "hello");
}

TEST(Broadcast, RecvRacedAgainstATimerIsCancelledCleanly) {
  BroadcastChannel<int> ch(8);
  auto rx = ch.subscribe();
  int which = test::run_task([&]() -> Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(which, 1);
  // The receiver still works after the cancelled wait.
  ch.send(7);
  EXPECT_EQ(rx.try_recv()->value, 7);
}

// A task that takes what two channels send, waiting on both at once as the
// relay's event loop does (at times also against a short sleep): what
// came is taken at the top, the waits take nothing.
Task<std::size_t> take_from_both(BroadcastReceiver<std::string>& a, BroadcastReceiver<std::string>& b,
                                 std::size_t wanted) {
  std::size_t got = 0;
  for (int round = 0; got < wanted; ++round) {
    bool any = false;
    for (auto* rx : {&a, &b}) {
      while (auto item = rx->try_recv()) {
        any = true;
        if (item->value) ++got;
      }
    }
    if (any) continue;
    if (round % 2 == 0)
      (void)co_await first_of(a.ready(), b.ready(), sleep_for(std::chrono::milliseconds(2)));
    else
      (void)co_await first_of(a.ready(), b.ready());
  }
  co_return got;
}

// Senders on four threads feed both channels while the task waits on both
// on eight: no item is lost to the wait that lost a race, and the waits
// cancelled while a send wakes them break nothing.
TEST(Broadcast, TwoChannelsWaitedOnTogetherLoseNothing) {
  BroadcastChannel<std::string> a(1 << 18), b(1 << 18);
  auto ra = a.subscribe();
  auto rb = b.subscribe();
  constexpr std::size_t kEach = 50000;
  test::IoThreads io(8);
  auto result = io.start(take_from_both(ra, rb, 4 * kEach));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) {
        (t % 2 ? a : b).send(std::string(100, 'x'));
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
  for (auto& s : senders) s.join();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "items were lost";
  EXPECT_EQ(result.get(), 4 * kEach);
}

TEST(Broadcast, ReadyTakesNothing) {
  BroadcastChannel<int> ch(8);
  auto rx = ch.subscribe();
  ch.send(1);
  test::run_task(rx.ready());
  test::run_task(rx.ready());  // still there: at once again
  EXPECT_EQ(rx.try_recv()->value, 1);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace ax
