#include "common/write_behind.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/run_gate.hpp"

namespace ax {

namespace {

// The runs of every WriteBehind, so that the process's end waits for the
// writes owed (a test's, or a helper command's that ends by exit()): it
// runs before the libraries the writes use are cleaned up, as it is
// registered after them. Never destroyed.
struct OwedRuns {
  std::mutex mu;
  std::condition_variable done;
  int runs = 0;
};

OwedRuns& owed_runs() {
  static OwedRuns* runs = new OwedRuns;
  return *runs;
}

void wait_for_owed_runs() { (void)wait_for_owed_writes(std::chrono::seconds(30)); }

}  // namespace

bool wait_for_owed_writes(std::chrono::milliseconds limit) {
  OwedRuns& o = owed_runs();
  std::unique_lock lock(o.mu);
  return o.done.wait_for(lock, limit, [&] { return o.runs == 0; });
}

struct WriteBehind::State {
  std::function<Status()> write;
  RunGate gate;
  mutable std::mutex mu;
  mutable std::condition_variable written;
  std::uint64_t asked = 0;    // requests so far
  std::uint64_t served = 0;   // requests covered by writes that ended
  Watch<std::uint64_t> served_watch;  // `served` again, for coroutines that wait
  std::uint64_t writes = 0;
  Status last;                // how the newest write that ended went
  std::shared_ptr<const void> keep;  // held while a write is owed or runs
};

WriteBehind::WriteBehind(std::function<Status()> write) : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
}

void WriteBehind::request(std::shared_ptr<const void> keep) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->asked;
    if (keep) state_->keep = std::move(keep);
  }
  if (!state_->gate.ask()) return;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(wait_for_owed_runs); });
  {
    std::lock_guard lock(owed_runs().mu);
    ++owed_runs().runs;
  }
  BlockingPool::shared().post([state = state_] { run_writes(state); });
}

Status WriteBehind::wait_written() const {
  std::unique_lock lock(state_->mu);
  const std::uint64_t target = state_->asked;
  state_->written.wait(lock, [&] { return state_->served >= target; });
  return state_->last;
}

Task<Status> WriteBehind::written() const { return written_after(state_, 0); }

std::uint64_t WriteBehind::mark() const {
  std::lock_guard lock(state_->mu);
  return state_->asked;
}

Task<Status> WriteBehind::written_since(std::uint64_t mark) const { return written_after(state_, mark); }

Task<Status> WriteBehind::written_after(std::shared_ptr<State> state, std::uint64_t from) {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(state->mu);
    target = state->asked;
    if (target == from) co_return Status{};
    if (state->served >= target) co_return state->last;
  }
  co_await state->served_watch.wait_until([target](std::uint64_t served) { return served >= target; });
  std::lock_guard lock(state->mu);
  co_return state->last;
}

std::uint64_t WriteBehind::writes() const {
  std::lock_guard lock(state_->mu);
  return state_->writes;
}

void WriteBehind::run_writes(const std::shared_ptr<State>& state) {
  std::shared_ptr<const void> keep;
  while (state->gate.again()) {
    std::uint64_t covered = 0;
    {
      std::lock_guard lock(state->mu);
      covered = state->asked;
      keep = state->keep;
    }
    Status written;
    try {
      written = state->write();
    } catch (const std::exception& e) {
      log_line(std::string("A save failed: ") + e.what());
      written = fail("not_saved", e.what());
    }
    {
      std::lock_guard lock(state->mu);
      state->last = std::move(written);
      state->served = covered;
      ++state->writes;
      state->written.notify_all();
    }
    state->served_watch.set(covered);
  }
  // The owner is let go outside the lock: its end may be the last of it.
  std::shared_ptr<const void> done;
  {
    std::lock_guard lock(state->mu);
    if (state->served == state->asked) done = std::move(state->keep);
  }
  done.reset();
  keep.reset();
  OwedRuns& o = owed_runs();
  std::lock_guard lock(o.mu);
  --o.runs;
  o.done.notify_all();
}

}  // namespace ax
