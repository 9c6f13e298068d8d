/*
 * Checks that a second cancel changes nothing, that a wait answers true on a cancelled token and
 * false when its time runs out, and that a cancel on one thread wakes a wait on another.
 */
#include "speech_kit/cancel.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace ax::speech {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelToken, WaitOnCancelledTokenAnswersAtOnce) {
  auto token = make_cancel_token();
  EXPECT_FALSE(token->is_cancelled());
  token->cancel();
  token->cancel();  // twice is once
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_TRUE(token->wait(std::chrono::hours(1)));  // ends at all: at once
}

TEST(CancelToken, WaitWithoutCancelRunsOutAndAnswersFalse) {
  CancelToken token;
  auto start = Clock::now();
  EXPECT_FALSE(token.wait(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(CancelToken, CancelFromAnotherThreadWakesALongWait) {
  auto token = make_cancel_token();
  // The expectation below does not abort the test, so join is reached even when it fails.
  std::thread stopper([token] {
    std::this_thread::sleep_for(20ms);
    token->cancel();
  });
  EXPECT_TRUE(token->wait(std::chrono::hours(1)));  // ends at all: woken
  stopper.join();
}

}  // namespace
}  // namespace ax::speech
