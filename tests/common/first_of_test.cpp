/*
 * Races coroutines with first_of and joins them with together, and checks what reaches the
 * awaiting caller: values, failures, and the cancellation of branches no longer wanted. Small
 * helper tasks that sleep and then return or throw act as the branches, and run_task drives each
 * outer coroutine to its end. The first test of each function fixes the results with well
 * separated delays; the later ones repeat a close finish thousands of times, so that cancellation
 * and completion meet in many orders. Those count rounds in an atomic that the coroutine takes by
 * reference.
 */
#include "common/first_of.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "common/spawned_task.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

Task<int> number_after(std::chrono::milliseconds wait, int value) {
  co_await sleep_for(wait);
  co_return value;
}

Task<std::string> text_after(std::chrono::milliseconds wait, std::string value) {
  co_await sleep_for(wait);
  co_return value;
}

// Declared as Task<int> although it never returns a value, so that in a race it fills an int slot
// like number_after does.
Task<int> fails_after(std::chrono::milliseconds wait) {
  co_await sleep_for(wait);
  throw std::runtime_error("contestant failed");
}

TEST(FirstOf, TheWinnersIndexAndValueComeBackAndTheLoserIsCancelled) {
  auto raced = test::run_task([]() -> Task<std::variant<int, std::monostate, std::string>> {
    // The void sleep still takes a slot, as std::monostate, so the index matches the argument
    // position: text_after is the third argument and wins with index 2. The one-hour waits would
    // stall the test if the race waited for them to run out.
    co_return co_await first_of(number_after(1h, 1), sleep_for(1h), text_after(1ms, "quick"));
  }());
  ASSERT_EQ(raced.index(), 2u);
  EXPECT_EQ(std::get<2>(raced), "quick");

  auto first = test::run_task([]() -> Task<std::variant<int, std::monostate>> {
    co_return co_await first_of(number_after(0ms, 7), sleep_for(1h));
  }());
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 7);
}

TEST(FirstOf, AFailureDoesNotWinAndAllFailingReachesTheCaller) {
  auto raced = test::run_task([]() -> Task<std::variant<int, int>> {
    // The failure comes at 1 ms, well before the value at 20 ms, so a race that ended at the first
    // completion of any kind would not give index 1. Both slots hold int, so only the index tells
    // which contestant won.
    co_return co_await first_of(fails_after(1ms), number_after(20ms, 3));
  }());
  ASSERT_EQ(raced.index(), 1u);
  EXPECT_EQ(std::get<1>(raced), 3);
  EXPECT_THROW(test::run_task([]() -> Task<void> {
                 (void)co_await first_of(fails_after(1ms), fails_after(2ms));
               }()),
               std::exception);
}

// Contestants that finish together on a pool of threads, over and over:
// the loser's cancellation meets its own completion on another thread.
TEST(FirstOf, RacesThatEndTogetherOnManyThreadsStaySound) {
  std::atomic<int> decided{0};
  test::run_task(
      [](std::atomic<int>& decided) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int round = 0; round < 4000; ++round) {
          // Both timers are due at once, so their waits complete almost together and either may
          // win.
          boost::asio::steady_timer a(ex, std::chrono::steady_clock::now());
          boost::asio::steady_timer b(ex, std::chrono::steady_clock::now());
          // With redirect_error a cancelled wait stores its error here and returns normally, so
          // the loser does not throw. Both error codes and timers are declared outside the race
          // because the waits refer to them.
          boost::system::error_code ea, eb;
          auto raced = co_await first_of(a.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ea)),
                                         b.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, eb)));
          // Which timer wins is left open; the count shows that the races came back with a value.
          if (raced.index() < 2) decided.fetch_add(1);
        }
      }(decided),
      8);
  EXPECT_EQ(decided.load(), 4000);
}

// A caller cancelled just as its race ends, over and over on a pool of
// threads: the cancellation sent to the race's strand meets the race's end
// there, after the caller has taken the result.
TEST(FirstOf, ACallerCancelledAsItsRaceEndsStaysSound) {
  std::atomic<int> ended{0};
  test::run_task(
      [](std::atomic<int>& ended) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int round = 0; round < 4000; ++round) {
          // The closure is gone at the end of this statement while the coroutine runs on, so
          // anything captured would dangle. It therefore captures nothing and asks this_coro for
          // its executor.
          auto racer = spawn_task(ex, []() -> Task<void> {
            auto on = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer now(on, std::chrono::steady_clock::now());
            boost::system::error_code ignored;
            (void)co_await first_of(now.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored)),
                                    sleep_for(1h));
          }());
          // Nothing waits for the race to start first, so the abort may land before, during or
          // after it. The loop then yields until the racer has ended, which keeps rounds from
          // overlapping; a racer that never ended would hang here rather than lower the count.
          racer->abort();
          while (!racer->ended()) co_await sleep_for(0ms);
          ended.fetch_add(1);
        }
      }(ended),
      8);
  EXPECT_EQ(ended.load(), 4000);
}

TEST(Together, EveryResultComesBackAndTheFirstFailureReachesTheCaller) {
  auto both = test::run_task([]() -> Task<std::tuple<int, std::string>> {
    // Results stand in argument order, not in order of finishing: the text is ready first and the
    // number last, yet the tuple is (4, "done"). The void sleep leaves no element, unlike its
    // monostate in first_of.
    co_return co_await together(number_after(5ms, 4), sleep_for(1ms), text_after(0ms, "done"));
  }());
  EXPECT_EQ(both, std::make_tuple(4, std::string("done")));
  // With a single non-void branch the value comes back bare, not in a tuple of one.
  auto one = test::run_task([]() -> Task<int> { co_return co_await together(sleep_for(1ms), number_after(2ms, 9)); }());
  EXPECT_EQ(one, 9);
  // The failure at 1 ms has to end the join without waiting out the other branch's hour.
  EXPECT_THROW(test::run_task([]() -> Task<void> { (void)co_await together(fails_after(1ms), number_after(1h, 1)); }()),
               std::runtime_error);
}

// A branch that throws while the other completes on another thread, over
// and over: the cancellation of the other meets its completion.
TEST(Together, AFailureThatMeetsACompletionOnManyThreadsStaysSound) {
  std::atomic<int> failed{0};
  test::run_task(
      [](std::atomic<int>& failed) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int round = 0; round < 4000; ++round) {
          boost::asio::steady_timer a(ex, std::chrono::steady_clock::now());
          auto throws = [](boost::asio::steady_timer& t) -> Task<void> {
            co_await t.async_wait(boost::asio::use_awaitable);
            throw std::runtime_error("branch failed");
          };
          boost::asio::steady_timer b(ex, std::chrono::steady_clock::now());
          boost::system::error_code eb;
          try {
            // The wait on b puts its error in eb, so the failure expected here is the one from
            // throws(a). That branch throws in every round, so every round has to reach the catch.
            co_await together(throws(a), b.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, eb)));
          } catch (const std::runtime_error&) {
            failed.fetch_add(1);
          }
        }
      }(failed),
      8);
  EXPECT_EQ(failed.load(), 4000);
}

}  // namespace
}  // namespace ax
