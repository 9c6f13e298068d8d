/*
 * Drives a one-shot reply slot through its three ends: a value sent from another thread, a sender
 * destroyed unused, and a wait that runs out. Each case builds its slot on the executor of its own
 * coroutine and returns what the wait gave. The last lines check how a millisecond count becomes a
 * wait limit.
 */
#include "common/reply_slot.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(ReplySlot, ValueDropAndLimit) {
  auto got = test::run_task([]() -> Task<Reply<std::string>> {
    auto [tx, rx] = make_reply_slot<std::string>(co_await boost::asio::this_coro::executor);
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(tx.send("yes"));
      EXPECT_FALSE(tx.send("again"));
    });
    auto r = co_await rx.wait(std::chrono::seconds(10));
    // Joined before the coroutine returns: destroying a joinable std::thread ends the process.
    sender.join();
    co_return r;
  }());
  EXPECT_EQ(got.end, ReplyEnd::value);
  EXPECT_EQ(got.value, std::optional<std::string>("yes"));

  auto dropped = test::run_task([]() -> Task<ReplyEnd> {
    auto [tx, rx] = make_reply_slot<int>(co_await boost::asio::this_coro::executor);
    { auto gone = std::move(tx); }
    // The sender died with the block above, so the wait ends as dropped, not after ten seconds.
    co_return (co_await rx.wait(std::chrono::seconds(10))).end;
  }());
  EXPECT_EQ(dropped, ReplyEnd::dropped);

  auto timed = test::run_task([]() -> Task<ReplyEnd> {
    auto [tx, rx] = make_reply_slot<int>(co_await boost::asio::this_coro::executor);
    auto r = co_await rx.wait(std::chrono::milliseconds(20));
    tx.send(1);  // too late: nobody takes it
    co_return r.end;
  }());
  EXPECT_EQ(timed, ReplyEnd::timed_out);
  EXPECT_EQ(wait_limit_ms(5), std::optional(std::chrono::milliseconds(5)));
  // A count too large for the limit gives nullopt rather than a wrapped duration.
  EXPECT_EQ(wait_limit_ms(UINT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace ax
