/*
 * Follows a tidy-up that runs in the background. Launching returns a shared slot at once, the slot
 * later receives the result, and callers wait on it, harvest it into a cache or take it if it was
 * accepted. The tidy-up has a cancel token of its own, so a waiter has to pass its caller's cancel
 * on. Text that was not tidied successfully comes back as it was.
 */
#include "speech_kit/pause.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "script_runner.hpp"

namespace ax::speech {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ax::speech::test::ScriptRunner;

TEST(PauseTidy, WaitOnAFinishedSlotReturnsAtOnce) {
  PauseTidySlot slot("fix it");
  // Stored before the wait begins, so the waiter must look at the slot's state and not only for a
  // later signal.
  slot.store(TidyResult{"Fix it.", {}, true});
  // The wait has no limit of its own: it ends at all only on the result.
  TidyResult result = wait_pause_tidy(slot, nullptr);
  EXPECT_EQ(result.text, "Fix it.");
  EXPECT_TRUE(result.changed);
}

TEST(PauseTidy, WaitersCancelReachesTheTidyUpAndItsResultStillComes) {
  std::promise<Clock::time_point> noticed;
  // A model that answers only once the tidy-up is cancelled.
  struct Waiting final : FastModelRunner {
    std::promise<Clock::time_point>* noticed;
    FastModelAnswer run(std::string_view, std::string_view, CancelToken& cancel) override {
      // Nothing but a cancel ends this loop, so leaving it proves that the signal arrived.
      while (!cancel.wait(10ms)) {
      }
      noticed->set_value(Clock::now());
      return std::unexpected(FastModelRunError::cancelled());
    }
    void prewarm(std::string_view) override {}
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->noticed = &noticed;
  PauseTidyHandle slot = launch_pause_tidy("fix the build", {}, TidyContext{{}, waiting});

  CancelToken caller;
  // The async policy forces a thread; a deferred call would not start waiting, and wait_for would
  // report deferred instead of timeout.
  auto waiter = std::async(std::launch::async, [&] { return wait_pause_tidy(*slot, &caller); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  caller.cancel();
  // The model waits on its own token for ever: it hears of the caller's
  // cancel only through the waiter.
  auto seen = noticed.get_future();
  ASSERT_EQ(seen.wait_for(120s), std::future_status::ready);
  TidyResult result = waiter.get();
  // The waiter does not leave on the cancel itself but returns the tidy-up's own result, which
  // carries the input text.
  EXPECT_EQ(result.verdict.kind, TidyVerdict::Kind::Cancelled);
  EXPECT_EQ(result.text, "fix the build");
}

TEST(PauseTidy, HarvestMovesOnlyFinishedResults) {
  std::optional<PauseTidyCache> cache = PauseTidyCache{"old", "Old.", true};

  PauseTidyHandle running = std::make_shared<PauseTidySlot>("new text");
  // A second handle to compare with: harvesting an unfinished slot has to leave both the handle
  // and the cache alone.
  PauseTidyHandle held = running;
  harvest_pause_tidy(cache, running);
  EXPECT_EQ(running, held);
  EXPECT_EQ(cache->text, "old");

  running->store(TidyResult{"new text", {TidyVerdict::Kind::Failed, "the fast model did not answer in time"}, false});
  // A finished slot is released even when it failed, but the older cache entry stays.
  harvest_pause_tidy(cache, running);
  EXPECT_EQ(running, nullptr);
  EXPECT_EQ(cache->text, "old");
  EXPECT_EQ(cache->tidied, "Old.");

  PauseTidyHandle done = std::make_shared<PauseTidySlot>("new text");
  done->store(TidyResult{"New text.", {}, true});
  harvest_pause_tidy(cache, done);
  EXPECT_EQ(done, nullptr);
  EXPECT_EQ(cache->text, "new text");
  EXPECT_EQ(cache->tidied, "New text.");

  PauseTidyHandle none;
  harvest_pause_tidy(cache, none);  // no slot: nothing happens
  EXPECT_EQ(cache->text, "new text");
}

TEST(PauseTidy, OutcomeTakesTheTidiedTextOnlyWhenItChanged) {
  PauseTidyOutcome changed = pause_tidy_outcome("fix it", PauseTidyCache{"fix it", "Fix it.", true});
  EXPECT_EQ(changed.text, "Fix it.");
  EXPECT_EQ(changed.untidied, "fix it");
  EXPECT_TRUE(changed.tidied);
  PauseTidyOutcome same = pause_tidy_outcome("fix it", PauseTidyCache{"fix it", "fix it", false});
  EXPECT_EQ(same.text, "fix it");
  EXPECT_FALSE(same.tidied);
  // A result can be passed in place of a cache entry; a cancelled one falls back to the untidied
  // text.
  PauseTidyOutcome failed = pause_tidy_outcome("fix it", TidyResult{"fix it", {TidyVerdict::Kind::Cancelled, ""}, false});
  EXPECT_EQ(failed.text, "fix it");
  EXPECT_FALSE(failed.tidied);
}

TEST(PauseTidy, FinishTakesOnlyAnAcceptedResult) {
  auto runner = std::make_shared<ScriptRunner>([](auto&, auto&) { return FastModelAnswer("Fix the build."); });
  PauseTidyHandle slot = launch_pause_tidy("fix the build", {}, TidyContext{{}, runner});
  bool accepted = false;
  // The model runs in the background, so this call has to wait for the result. The recorded
  // question is read only afterwards, when it is sure to be there.
  auto result = take_pause_tidy_result(*slot, accepted);
  ASSERT_TRUE(result);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(result->text, "Fix the build.");
  EXPECT_NE(runner->calls()[0].first.find("Write the message they meant to type"), std::string::npos);

  PauseTidySlot refused("fix it");
  // A rejected result is finished but not accepted: the caller gets nothing and the flag stays
  // false.
  refused.store(TidyResult{"fix it", {TidyVerdict::Kind::Rejected, "wrong language"}, false});
  bool taken = false;
  EXPECT_EQ(take_pause_tidy_result(refused, taken), std::nullopt);
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace ax::speech
