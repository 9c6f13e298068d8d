/*
 * Drives one test record by hand through its eight steps and checks the JSON it reports. A step is
 * started, gets one verdict that stays, and the record finishes when no step is open or when
 * finish_test ends it early with a cancel or a timeout. The time comes from a counter that the
 * tests move, so durations are exact. Steps are named by key but read back by index: settings is
 * 0, reach 1, hostkey 2 and the last one 7.
 */
#include "machine_test/machine_test.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace ax {
namespace {

struct Clock {
  std::shared_ptr<std::atomic<std::int64_t>> t = std::make_shared<std::atomic<std::int64_t>>(1000);
  // The closure shares ownership of the counter, so a record sees each later change of t and can
  // still read it after the Clock itself is gone.
  TestClock fn() const {
    auto at = t;
    return [at] { return at->load(); };
  }
};

TEST(MachineTestRecord, StepsRunOneAtATimeAndTheLastVerdictFinishes) {
  Clock clock;
  MachineTest t("mt-0000000000000001", {"ann@box", 2222, std::nullopt, std::nullopt}, clock.fn());
  EXPECT_TRUE(t.start_step("settings", "Asking…"));
  EXPECT_FALSE(t.start_step("reach", "Looking…"));  // one step at a time
  *clock.t += 25;
  t.set_step_verdict("settings", "ok", "fine", std::nullopt, StepFacts{{"User", "ann"}});
  t.set_step_verdict("settings", "fail", "late");  // a verdict is final
  t.set_step_verdict("reach", "skip", "via a proxy");
  // Steps 0 and 1 have their verdicts, so this closes 2 to 7. No step is open after that, and the
  // record finishes at the counter's present value, 1025.
  t.skip_open_steps("Skipped: x.");
  auto steps = t.steps();
  EXPECT_EQ(steps[0].state, "ok");
  // Started at 1000 and decided at 1025.
  EXPECT_EQ(steps[0].ms, 25);
  EXPECT_EQ(steps[1].ms, std::nullopt);  // a skip carries no ms
  EXPECT_EQ(steps[7].text, "Skipped: x.");
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(t.finished_at(), 1025);
  Json j = t.to_json(45000);
  // One ok and seven skips count as passed: a skip does not lower the result.
  EXPECT_EQ(j["state"], "passed");
  EXPECT_EQ(j["port"], 2222);
  EXPECT_EQ(j["limitSeconds"], 45);
  EXPECT_EQ(j["steps"][0]["facts"], Json::parse(R"([["User","ann"]])"));
  EXPECT_EQ(j["steps"][1]["facts"], nullptr);
  EXPECT_EQ(j["trust"], nullptr);
  EXPECT_EQ(j["finishedAt"], 1025);
  // Finishing again changes nothing.
  EXPECT_FALSE(t.finish_test("cancelled", 30));
  EXPECT_EQ(t.to_json(30000)["state"], "passed");
}

TEST(MachineTestRecord, CancelLeavesItsTextOnTheOpenStepsAndIgnoresLaterVerdicts) {
  Clock clock;
  MachineTest t("mt-0000000000000002", {"box", std::nullopt, std::nullopt, std::nullopt}, clock.fn());
  t.start_step("settings", "Asking…");
  t.set_step_verdict("settings", "warn", "no key");
  t.start_step("reach", "Looking…");
  t.set_step_verdict("reach", "ok", "TCP");
  t.start_step("hostkey", "Checking…");
  // The host key step is running here and the five after it have not started; the cancel turns
  // both sorts into skips.
  EXPECT_TRUE(t.finish_test("cancelled", 30));
  EXPECT_FALSE(t.test_still_open());
  t.set_step_verdict("hostkey", "ok", "Known.");
  EXPECT_FALSE(t.start_step("signin", "Signing in…"));
  auto steps = t.steps();
  for (std::size_t i = 2; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].state, "skip");
    EXPECT_EQ(steps[i].text, "Cancelled.");
  }
  EXPECT_EQ(t.to_json(30000)["state"], "cancelled");

  MachineTest late("mt-0000000000000003", {"box", std::nullopt, std::nullopt, std::nullopt}, clock.fn());
  late.start_step("settings", "Asking…");
  EXPECT_TRUE(late.finish_test("timeout", 2));
  // The seconds in the sentence come from the 2 given to finish_test, not from the 1500 ms given
  // to to_json below.
  EXPECT_EQ(late.steps()[0].text, "Stopped: the whole test takes at most 2 s.");
  EXPECT_EQ(late.to_json(1500)["state"], "timeout");
}

TEST(MachineTestRecord, TrustTurnsOnlyAHostKeyWarningIntoOk) {
  Clock clock;
  MachineTest t("mt-0000000000000004", {"box", std::nullopt, std::nullopt, std::nullopt}, clock.fn());
  // The step has no warning yet, so this call must leave it pending.
  t.mark_host_key_trusted("Trusted.");
  EXPECT_EQ(t.steps()[2].state, "pending");
  t.start_step("hostkey", "Checking…");
  t.set_step_verdict("hostkey", "warn", "New machine");
  t.store_trust_offer({"ssh-ed25519", "SHA256:abc", "/nowhere/known_hosts", {"box ssh-ed25519 AAAA"}});
  Json j = t.to_json(30000);
  EXPECT_EQ(j["trust"]["type"], "ssh-ed25519");
  EXPECT_EQ(j["trust"]["file"], "/nowhere/known_hosts");
  t.set_trusted();
  t.mark_host_key_trusted("Trusted.");
  EXPECT_EQ(t.steps()[2].state, "ok");
  // The offer was in the JSON two lines of calls earlier; once the key is trusted, only the
  // trusted flag is left to report.
  EXPECT_EQ(t.to_json(30000)["trust"], nullptr);
  EXPECT_EQ(t.to_json(30000)["trusted"], true);
}

TEST(MachineTestRecordDeath, AnUnknownStepKeyStopsTheProgram) {
  // EXPECT_DEATH runs the call in a child process and matches the text against what that process
  // writes to stderr.
  EXPECT_DEATH(MachineTest::find_step("nope"), "a known step");
}

}  // namespace
}  // namespace ax
