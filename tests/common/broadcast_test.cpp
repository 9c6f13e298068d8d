#include "common/broadcast.hpp"

#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ax
