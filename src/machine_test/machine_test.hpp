// One machine test in memory: its input, its eight steps in their fixed
// order, the settings and host key its first steps found, and its end.
// The runner (test_runner.hpp) fills the steps one by one; the routes
// (test_registry.hpp) read the test's JSON, cancel it and trust its host
// key while it runs.
//
// Steps, in order (key, label): settings "ssh settings", reach "Reach",
// hostkey "Host key", signin "Sign-in", machine "The machine", claude
// "Claude Code there", pelorcast "Pelorcast there", service "Pelorcast's
// service". A step goes pending → running → a verdict ("ok", "warn",
// "fail", "skip"), or pending → verdict; a verdict is final, except that a
// trusted host key turns the host key step's "warn" into "ok". Once the
// test was ended early (cancelled, or past its whole-test limit) nothing
// the runner finds afterwards is written.
//
// Thread safety: every member may be called from any thread; each takes
// the test's own lock for its own duration and never across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "machines/ssh_settings.hpp"

namespace ax {

using StepFacts = std::vector<std::pair<std::string, std::string>>;

struct TestStep {
  std::string key;
  std::string label;
  std::string state = "pending";
  std::string text;
  std::optional<std::string> details;
  std::optional<StepFacts> facts;
  std::optional<std::int64_t> ms;
};

// A host key this computer does not know yet, as the host key step
// captured it.
struct CapturedHostKey {
  std::string key_type;          // ssh's name ("ssh-ed25519", ...)
  std::string fingerprint;       // "SHA256:..."
  std::string known_hosts_file;  // where trusting it writes, "~" expanded
  std::vector<std::string> lines;  // the known_hosts lines to add
};

struct MachineTestInput {
  std::string target;
  std::optional<std::uint16_t> port;
  std::optional<std::string> identity_file;
  std::optional<std::string> machine_id;  // a machine already added
  // Whether its sessions run on its own Claude Code login; when not, being
  // signed out there is no warning.
  bool login_needed = true;
};

// Milliseconds since the Unix epoch.
using TestClock = std::function<std::int64_t()>;

class MachineTest {
 public:
  MachineTest(std::string id, MachineTestInput input, TestClock clock);
  MachineTest(const MachineTest&) = delete;
  MachineTest& operator=(const MachineTest&) = delete;

  const std::string& id() const { return id_; }
  const MachineTestInput& input() const { return input_; }
  std::int64_t now() const { return clock_(); }
  std::int64_t started_at() const { return started_at_; }

  // Aborts the program for a key outside the step table.
  static std::size_t find_step(std::string_view key);

  // Starts a pending step while no step runs and the test was not ended
  // early; false otherwise.
  bool start_step(std::string_view key, std::string text);
  // Only for a pending or running step of a test not ended early. The
  // last open step's verdict finishes the test.
  void set_step_verdict(std::string_view key, std::string_view verdict, std::string text,
                        std::optional<std::string> details = std::nullopt, std::optional<StepFacts> facts = std::nullopt);
  void skip_open_steps(const std::string& text);
  // "cancelled" or the whole-test limit's reason: every open step becomes
  // "skip" with "Cancelled." or "Stopped: the whole test takes at most
  // <limit> s."; false when the test had ended already.
  bool finish_test(const std::string& reason, std::int64_t limit_seconds);
  // hostkey "warn" → "ok" with the text; otherwise nothing.
  void mark_host_key_trusted(std::string text);
  bool test_still_open() const;
  bool finished() const;
  std::optional<std::int64_t> finished_at() const;
  // The key of the running step, if one runs.
  std::optional<std::string> running_step() const;

  void store_trust_offer(CapturedHostKey key);
  std::optional<CapturedHostKey> trust_offer() const;
  void set_trusted();
  bool trusted() const;

  void set_settings(SshEffectiveSettings settings);
  std::optional<SshEffectiveSettings> settings() const;
  void set_pinned_known_hosts(std::string path);
  std::optional<std::string> pinned_known_hosts() const;

  // The cancel flag, set before its waiters are woken.
  void cancel() { cancel_.set(true); }
  bool cancel_requested() const { return cancel_.get(); }
  // Completes once the flag is set.
  Task<void> wait_for_cancel();

  std::vector<TestStep> steps() const;
  // The test as screens see it.
  Json to_json(std::int64_t limit_ms) const;

 private:
  void finish_if_done_locked();
  bool open_locked() const { return end_reason_.empty(); }

  const std::string id_;
  const MachineTestInput input_;
  const TestClock clock_;
  const std::int64_t started_at_;
  Watch<bool> cancel_{false};

  mutable std::mutex mu_;
  std::vector<TestStep> steps_;
  std::vector<std::optional<std::int64_t>> started_;
  std::string end_reason_;
  std::optional<std::int64_t> finished_at_;
  std::optional<CapturedHostKey> captured_;
  bool trusted_ = false;
  std::optional<SshEffectiveSettings> settings_;
  std::optional<std::string> pinned_;
};

}  // namespace ax
