/*
 * Keeps the record of one machine test behind a single mutex, as a fixed row of steps with the
 * end, settings and host key beside it. In a normal run start_step opens a step and
 * set_step_verdict closes it, and the verdict that leaves no step open stamps the finish time.
 * finish_test is the early way out: it skips what is open and sets end_reason_, after which
 * start_step and set_step_verdict change nothing. The overall state is not stored; to_json derives
 * it from the steps and end_reason_ at each call.
 */
#include "machine_test/machine_test.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"
#include "machine_test/probe_readers.hpp"

namespace ax {

namespace {

struct StepRow {
  const char* key;
  const char* label;
};

// The row order is shared: the constructor fills steps_ and started_ from this table, so an index
// from find_step fits all three. Reordering rows also reorders the JSON.
constexpr StepRow kSteps[] = {
    {"settings", "ssh settings"}, {"reach", "Reach"},
    {"hostkey", "Host key"},      {"signin", "Sign-in"},
    {"machine", "The machine"},   {"claude", "Claude Code there"},
    {"pelorcast", "Pelorcast there"}, {"service", "Pelorcast's service"},
};

bool is_open(const TestStep& s) { return s.state == "pending" || s.state == "running"; }

}  // namespace

// started_at_ is read through clock_, which works because the class declares clock_ first. An
// empty TestClock would throw here.
MachineTest::MachineTest(std::string id, MachineTestInput input, TestClock clock)
    : id_(std::move(id)), input_(std::move(input)), clock_(std::move(clock)), started_at_(clock_()) {
  for (const auto& row : kSteps) steps_.push_back(TestStep{row.key, row.label});
  started_.resize(steps_.size());
}

// Reads the constant table and not steps_, so it needs no lock and may be called with mu_ held, as
// skip_open_steps and mark_host_key_trusted do.
std::size_t MachineTest::find_step(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kSteps); ++i)
    if (key == kSteps[i].key) return i;
  std::fprintf(stderr, "machine test: a known step was expected, not \"%.*s\"\n", static_cast<int>(key.size()), key.data());
  std::abort();
}

bool MachineTest::start_step(std::string_view key, std::string text) {
  const std::size_t i = find_step(key);
  std::lock_guard lock(mu_);
  if (!open_locked() || steps_[i].state != "pending") return false;
  // At most one step runs at a time; running_step relies on that when it returns the first match.
  for (const auto& s : steps_)
    if (s.state == "running") return false;
  steps_[i].state = "running";
  steps_[i].text = std::move(text);
  started_[i] = clock_();
  return true;
}

void MachineTest::set_step_verdict(std::string_view key, std::string_view verdict, std::string text,
                                   std::optional<std::string> details, std::optional<StepFacts> facts) {
  const std::size_t i = find_step(key);
  std::lock_guard lock(mu_);
  // A result that arrives after the step was closed or the test ended early is dropped silently,
  // so the runner need not check first.
  if (!open_locked() || !is_open(steps_[i])) return;
  TestStep& s = steps_[i];
  s.state = std::string(verdict);
  s.text = std::move(text);
  s.details = std::move(details);
  s.facts = std::move(facts);
  // Only a step that was started has a duration: started at 1000 and judged at 1250 gives 250 ms.
  // A skip shows none, even for a step that had been running.
  if (started_[i] && verdict != "skip")
    s.ms = clock_() - *started_[i];
  else
    s.ms.reset();
  finish_if_done_locked();
}

// The caller must hold mu_. The first check keeps the finish time from being stamped twice.
void MachineTest::finish_if_done_locked() {
  if (finished_at_) return;
  for (const auto& s : steps_)
    if (is_open(s)) return;
  finished_at_ = clock_();
}

// Touches pending steps only; a running step keeps its state, so the test stays unfinished until
// that step gets its own verdict. The lock is released before set_step_verdict, which takes it
// again: std::mutex is not recursive and would deadlock.
void MachineTest::skip_open_steps(const std::string& text) {
  for (const auto& row : kSteps) {
    bool pending;
    {
      std::lock_guard lock(mu_);
      pending = steps_[find_step(row.key)].state == "pending";
    }
    if (pending) set_step_verdict(row.key, "skip", text);
  }
}

// The reason must not be empty, because open_locked tells an early end by end_reason_ being set.
// Any reason but "cancelled" gets the limit text, e.g. "at most 90 s." for a limit of 90. Of
// several callers only the first gets true.
bool MachineTest::finish_test(const std::string& reason, std::int64_t limit_seconds) {
  std::lock_guard lock(mu_);
  if (finished_at_ || !open_locked()) return false;
  const std::string text =
      reason == "cancelled" ? "Cancelled." : "Stopped: the whole test takes at most " + std::to_string(limit_seconds) + " s.";
  for (auto& s : steps_) {
    if (!is_open(s)) continue;
    s.state = "skip";
    s.text = text;
    s.details.reset();
    s.facts.reset();
    s.ms.reset();
  }
  end_reason_ = reason;
  finished_at_ = clock_();
  return true;
}

// Does not ask whether the test has ended, so a key trusted after the last step still turns the
// warning into "ok".
void MachineTest::mark_host_key_trusted(std::string text) {
  std::lock_guard lock(mu_);
  TestStep& s = steps_[find_step("hostkey")];
  if (s.state != "warn") return;
  s.state = "ok";
  s.text = std::move(text);
}

bool MachineTest::test_still_open() const {
  std::lock_guard lock(mu_);
  return open_locked();
}

bool MachineTest::finished() const {
  std::lock_guard lock(mu_);
  return finished_at_.has_value();
}

std::optional<std::int64_t> MachineTest::finished_at() const {
  std::lock_guard lock(mu_);
  return finished_at_;
}

std::optional<std::string> MachineTest::running_step() const {
  std::lock_guard lock(mu_);
  for (const auto& s : steps_)
    if (s.state == "running") return s.key;
  return std::nullopt;
}

void MachineTest::store_trust_offer(CapturedHostKey key) {
  std::lock_guard lock(mu_);
  captured_ = std::move(key);
}

std::optional<CapturedHostKey> MachineTest::trust_offer() const {
  std::lock_guard lock(mu_);
  return captured_;
}

// The captured key stays in place, so trust_offer still returns it; only to_json stops showing it.
void MachineTest::set_trusted() {
  std::lock_guard lock(mu_);
  trusted_ = true;
}

bool MachineTest::trusted() const {
  std::lock_guard lock(mu_);
  return trusted_;
}

void MachineTest::set_settings(SshEffectiveSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

std::optional<SshEffectiveSettings> MachineTest::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void MachineTest::set_pinned_known_hosts(std::string path) {
  std::lock_guard lock(mu_);
  pinned_ = std::move(path);
}

std::optional<std::string> MachineTest::pinned_known_hosts() const {
  std::lock_guard lock(mu_);
  return pinned_;
}

// The coroutine holds just `this`, so the caller must keep the test alive until it completes. mu_
// is not taken, since a wait under it would block the other members.
Task<void> MachineTest::wait_for_cancel() {
  co_await cancel_.wait_until([](bool set) { return set; });
}

std::vector<TestStep> MachineTest::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

Json MachineTest::to_json(std::int64_t limit_ms) const {
  std::lock_guard lock(mu_);
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  std::string state;
  // An early end wins over the steps: a cancelled test reports its end reason even if a step had
  // failed.
  if (!end_reason_.empty()) {
    state = end_reason_;
  } else {
    bool open = false, failed = false, warned = false;
    for (const auto& s : steps_) {
      open = open || is_open(s);
      failed = failed || s.state == "fail";
      warned = warned || s.state == "warn";
    }
    // The order is the ranking: an open step hides a failure, and a failure hides a warning. Steps
    // that are "ok" or "skip" both count towards "passed".
    state = open ? "running" : failed ? "failed" : warned ? "warned" : "passed";
  }
  Json steps = Json::array();
  for (const auto& s : steps_) {
    Json facts = nullptr;
    if (s.facts) {
      facts = Json::array();
      // Pairs become two-element arrays, not an object, so the order of facts and repeated names
      // survive.
      for (const auto& [name, value] : *s.facts) facts.push_back(Json::array({name, value}));
    }
    steps.push_back(Json{{"key", s.key},
                         {"label", s.label},
                         {"state", s.state},
                         {"text", s.text},
                         {"details", optional_text(s.details)},
                         {"facts", std::move(facts)},
                         {"ms", s.ms ? Json(*s.ms) : Json(nullptr)}});
  }
  Json trust = nullptr;
  if (captured_ && !trusted_)
    trust = Json{{"type", captured_->key_type},
                 {"fingerprint", captured_->fingerprint},
                 {"file", decode_utf8_lossy(tilde_path(captured_->known_hosts_file, home_folder_text()))}};
  // The limit is rounded to whole seconds, halves upwards: 1500 ms shows as 2.
  return Json{{"id", id_},
              {"target", input_.target},
              {"port", input_.port ? Json(*input_.port) : Json(nullptr)},
              {"identityFile", optional_text(input_.identity_file)},
              {"machineId", optional_text(input_.machine_id)},
              {"state", state},
              {"steps", std::move(steps)},
              {"trust", std::move(trust)},
              {"trusted", trusted_},
              {"startedAt", started_at_},
              {"finishedAt", finished_at_ ? Json(*finished_at_) : Json(nullptr)},
              {"limitSeconds", static_cast<std::int64_t>(std::llround(static_cast<double>(limit_ms) / 1000.0))}};
}

}  // namespace ax
