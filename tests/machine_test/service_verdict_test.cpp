/*
 * Turns recorded output of the service script into facts and checks the verdict and the full
 * sentence made from them. The facts are combined with two more inputs: what the host answered
 * through the tunnel, if it was asked, and whether the machine is already known. The Linux cases
 * build their output from short bodies, and the macOS cases use whole launchctl outputs. The
 * sentences are compared in full, so each change of wording has to be made here as well.
 */
#include "machine_test/service_verdict.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// The version on this side. It appears in the sentences that announce a rewrite or a replacement,
// next to the version found on the machine.
constexpr const char* kOwn = "0.8.4";

// Puts the body between the system marker and the end marker that frame a complete output. If it
// can't be read, the expectation reports it and empty facts are returned, so the remaining cases
// of the table still run.
ServiceFacts linux_output(const std::string& body) {
  auto f = read_service_output("__VQ_SYS__linux\n" + body + "__VQ_SVCEND__\n");
  EXPECT_TRUE(f);
  return f.value_or(ServiceFacts{});
}

// A loaded, running unit with lingering on. The pid in the sentences, 4242, is read from MainPID.
const std::string kActive =
    "__VQ_DEF__\n__VQ_LINGER__yes\n__VQ_SD__LoadState=loaded\n__VQ_SD__ActiveState=active\n__VQ_SD__SubState=running\n"
    "__VQ_SD__MainPID=4242\n";
// The same unit with lingering off, which is enough to turn an ok into a warning.
const std::string kActiveNoLinger =
    "__VQ_DEF__\n__VQ_LINGER__no\n__VQ_SD__LoadState=loaded\n__VQ_SD__ActiveState=active\n__VQ_SD__MainPID=4242\n";
// A unit that ended by itself: Result and ExecMainStatus give "exit-code (exit status 3)". The log
// line carries a long value after "?t=", which must come out as an ellipsis.
const std::string kFailed =
    "__VQ_DEF__\n__VQ_LINGER__yes\n__VQ_SD__LoadState=loaded\n__VQ_SD__ActiveState=failed\n__VQ_SD__SubState=failed\n"
    "__VQ_SD__Result=exit-code\n__VQ_SD__MainPID=0\n__VQ_SD__ExecMainStatus=3\n"
    "__VQ_LOG__port 8123 taken, see http://127.0.0.1:8123/?t=abcdefabcdefabcdefabcdef\n";
// There is no __VQ_DEF__ line here and systemd doesn't know the unit, which reads as "not set up"
// and not as "didn't start".
const std::string kNotFound = "__VQ_LINGER__yes\n__VQ_SD__LoadState=not-found\n__VQ_SD__ActiveState=inactive\n";

struct Case {
  const char* name;
  std::string body;
  // Empty when the host was not asked; that differs from an answer that says it can't be reached.
  std::optional<HostAnswer> answer;
  // Picks the wording: "when you add it" for a new machine, "Retry" or "when Pelorcast connects"
  // for a known one.
  bool known;
  const char* verdict;
  std::string text;
};

TEST(ServiceVerdict, CasesInTheirOrder) {
  // The first value says whether the host answered, and the text is built into the sentence as it
  // stands.
  const HostAnswer answers{true, "Pelorcast 0.8.4 answers through the tunnel.", std::nullopt, false};
  // A host that was asked and doesn't answer makes the verdict fail in each case below that uses
  // it, whatever the state of the service.
  const HostAnswer broken{false, "No answer through the tunnel: refused.", std::nullopt, false};
  // The host answers but brings a service problem of its own. That problem leads the sentence and
  // lowers the verdict to warn, even with an active unit.
  const HostAnswer warned{true, "Pelorcast 0.8.4 answers through the tunnel.", "The service didn't start.", false};
  // The cases go from no systemd, through an active unit, to a failed or stopped one and then to
  // none. Some differ in one input alone: kActive gives ok without an answer, ok with a good one,
  // fail with a bad one and warn with a service warning. The sentences for an active unit begin
  // with a line feed, which belongs to the text. In the "older there" case the added RT line gives
  // 0.8.1, so the sentence says that 0.8.4 will take its place.
  const Case cases[] = {
      {"no systemd, not added", "__VQ_NOSD__Failed to connect to bus: No medium found\n", std::nullopt, false, "ok",
       "No systemd --user there (Failed to connect to bus: No medium found): Pelorcast will run in the background."},
      {"no systemd, answers", "__VQ_NOSD__x\n", answers, true, "ok",
       "No systemd --user there (x): Pelorcast runs in the background (started again each time Pelorcast connects, not "
       "when the machine restarts). Pelorcast 0.8.4 answers through the tunnel."},
      {"no systemd, no answer", "__VQ_NOSD__x\n", broken, true, "fail",
       "No systemd --user there (x), and Pelorcast doesn't answer: No answer through the tunnel: refused."},
      {"warning, active", kActive, warned, true, "warn",
       "The service didn't start. Pelorcast answers through the tunnel for now."},
      {"lingering off, known", kActiveNoLinger, std::nullopt, true, "warn",
       "\nRuns as a systemd --user service (pid 4242), but lingering is off: systemd stops it when you log out. Retry "
       "turns lingering on (loginctl enable-linger)."},
      {"lingering off, added", kActiveNoLinger, std::nullopt, false, "warn",
       "\nRuns as a systemd --user service (pid 4242), but lingering is off: systemd stops it when you log out. "
       "Pelorcast turns lingering on when you add it (loginctl enable-linger)."},
      {"lingering off, broken", kActiveNoLinger, broken, true, "fail",
       "\nRuns as a systemd --user service (pid 4242), but lingering is off: systemd stops it when you log out. "
       "Pelorcast doesn't answer through the tunnel: No answer through the tunnel: refused."},
      {"active, answers", kActive, answers, true, "ok",
       "\nRuns as a systemd --user service (pid 4242). Pelorcast 0.8.4 answers through the tunnel."},
      {"active, broken", kActive, broken, true, "fail",
       "\nRuns as a systemd --user service (pid 4242), but Pelorcast doesn't answer through the tunnel: No answer "
       "through the tunnel: refused."},
      {"active, older there", kActive + "__VQ_RT__{\"pid\":4242,\"version\":\"0.8.1\"}\n", std::nullopt, false, "ok",
       "\nRuns as a systemd --user service (pid 4242) (Pelorcast 0.8.1); 0.8.4 takes its place when you add it."},
      {"active", kActive, std::nullopt, false, "ok", "\nRuns as a systemd --user service (pid 4242)."},
      {"failed, added", kFailed, std::nullopt, false, "warn",
       "Pelorcast's service didn't start: It ended: exit-code (exit status 3) \u2014 its log: port 8123 taken, "
       "see http://127.0.0.1:8123/?t=\u2026. Pelorcast 0.8.4 rewrites and restarts it when you add it."},
      {"failed, answers", kFailed, answers, true, "warn",
       "Pelorcast's service didn't start: It ended: exit-code (exit status 3) \u2014 its log: port 8123 taken, "
       "see http://127.0.0.1:8123/?t=\u2026. Pelorcast runs in the background for now, so it won't start again after the machine restarts."},
      {"lingering off, stopped", "__VQ_DEF__\n__VQ_LINGER__no\n__VQ_SD__LoadState=loaded\n__VQ_SD__ActiveState=inactive\n",
       std::nullopt, true, "warn",
       "Pelorcast's service didn't start: systemd --user would stop it when you log out (lingering is off for you; "
       "Pelorcast turns it on with loginctl enable-linger when it connects). Pelorcast 0.8.4 rewrites and restarts it "
       "when Pelorcast connects."},
      {"not set up, added", kNotFound, std::nullopt, false, "ok",
       "Not set up yet: Pelorcast sets up its systemd --user service when you add it."},
      {"not set up, answers", kNotFound, answers, true, "warn",
       "Pelorcast 0.8.4 answers through the tunnel. But its systemd --user service isn't set up there, so it won't "
       "start again after the machine restarts: Retry sets it up."},
      {"not set up, broken", kNotFound, broken, true, "fail",
       "Pelorcast's systemd --user service isn't set up there, and Pelorcast doesn't answer: No answer through the "
       "tunnel: refused."},
  };
  for (const auto& c : cases) {
    // Both halves are covered at once: the reader turns the body into facts, and the check weighs
    // them with the answer and the known flag.
    auto v = check_machine_service(linux_output(c.body), c.answer, c.known, kOwn);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    // The name is printed with a mismatch, as many of the sentences look alike.
    EXPECT_EQ(v.text, c.text) << c.name;
  }
}

TEST(ServiceVerdict, DetailsCarryTheRedactedLogLines) {
  auto v = check_machine_service(linux_output(kFailed), std::nullopt, false, kOwn);
  ASSERT_TRUE(v.details);
  // The log line stays in the details under the name host.log; only the long value is taken out of
  // it.
  EXPECT_NE(v.details->find("host.log: port 8123 taken"), std::string::npos) << *v.details;
  // Half of the value is searched for, so a redaction that leaves a part of it standing is caught
  // too.
  EXPECT_EQ(v.details->find("abcdefabcdef"), std::string::npos) << *v.details;
}

// launchctl print as macOS 14 prints it, running and not loaded.
const std::string kLaunchdRunning =
    "__VQ_SYS__darwin\n__VQ_DEF__\n__VQ_LPC__0\n__VQ_LP__gui/501/com.ambrodyn.pelorcast.host = {\n"
    "__VQ_LP__\tactive count = 1\n__VQ_LP__\tpath = /Users/ann/Library/LaunchAgents/com.ambrodyn.pelorcast.host.plist\n"
    "__VQ_LP__\ttype = LaunchAgent\n__VQ_LP__\tstate = running\n__VQ_LP__\tprogram = /Users/ann/.ambrodyn/pelorcast/host/0.8.4/ax-host\n"
    "__VQ_LP__\tpid = 711\n__VQ_LP__\tlast exit code = (never exited)\n__VQ_LP__}\n__VQ_SVCEND__\n";
// launchctl ended with 113 and there is no __VQ_DEF__ line, so the agent counts as not set up and
// the verdict stays ok for a new machine.
const std::string kLaunchdMissing =
    "__VQ_SYS__darwin\n__VQ_LPC__113\n__VQ_LP__Bad request.\n"
    "__VQ_LP__Could not find service \"com.ambrodyn.pelorcast.host\" in domain for user gui: 501\n__VQ_SVCEND__\n";
// launchctl itself succeeded (0), so the trouble shows only in the state and the last exit code,
// which is quoted with its name.
const std::string kLaunchdExited =
    "__VQ_SYS__darwin\n__VQ_DEF__\n__VQ_LPC__0\n__VQ_LP__gui/501/com.ambrodyn.pelorcast.host = {\n"
    "__VQ_LP__\tstate = not running\n__VQ_LP__\tlast exit code = 78: EX_CONFIG\n__VQ_LP__}\n__VQ_SVCEND__\n";

TEST(ServiceVerdict, MacOsWordingFromRecordedOutputs) {
  // The result is dereferenced without a check, so these recorded outputs need both the system
  // marker and the end marker.
  auto running = check_machine_service(*read_service_output(kLaunchdRunning), std::nullopt, false, kOwn);
  EXPECT_EQ(running.verdict, "ok");
  EXPECT_EQ(running.text, "\nRuns as a LaunchAgent (pid 711).");
  auto missing = check_machine_service(*read_service_output(kLaunchdMissing), std::nullopt, false, kOwn);
  EXPECT_EQ(missing.verdict, "ok");
  EXPECT_EQ(missing.text, "Not set up yet: Pelorcast sets up its LaunchAgent when you add it.");
  // The machine is known in this call, which is why the sentence ends with "when Pelorcast
  // connects" and not with "when you add it".
  auto exited = check_machine_service(*read_service_output(kLaunchdExited), std::nullopt, true, kOwn);
  EXPECT_EQ(exited.verdict, "warn");
  EXPECT_EQ(exited.text,
            "Pelorcast's service didn't start: It exited (last exit code = 78: EX_CONFIG). Pelorcast 0.8.4 rewrites and "
            "restarts it when Pelorcast connects.");
  // Text without markers gives no facts at all, so no verdict can be built from it.
  EXPECT_FALSE(read_service_output("no markers\n"));
}

}  // namespace
}  // namespace ax
