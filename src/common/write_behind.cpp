#include "common/write_behind.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/not_saved.hpp"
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

// The saves owed, in the order they were first noted. Never destroyed.
struct OwedSave {
  const void* owner = nullptr;
  std::string what;
  std::function<Task<Status>()> again;
  std::uint64_t noted = 0;  // which noting this is
};
struct OwedSaves {
  std::mutex mu;
  std::vector<OwedSave> saves;
  std::uint64_t notes = 0;
};

OwedSaves& owed_saves_list() {
  static OwedSaves* saves = new OwedSaves;
  return *saves;
}

}  // namespace

void note_owed_save(const void* owner, std::string what, std::function<Task<Status>()> again) {
  OwedSaves& o = owed_saves_list();
  std::lock_guard lock(o.mu);
  const std::uint64_t noted = ++o.notes;
  for (OwedSave& save : o.saves) {
    if (save.owner != owner) continue;
    save.what = std::move(what);
    save.again = std::move(again);
    save.noted = noted;
    return;
  }
  o.saves.push_back(OwedSave{owner, std::move(what), std::move(again), noted});
}

void note_save_settled(const void* owner) {
  OwedSaves& o = owed_saves_list();
  std::lock_guard lock(o.mu);
  std::erase_if(o.saves, [owner](const OwedSave& save) { return save.owner == owner; });
}

std::vector<std::string> owed_saves() {
  OwedSaves& o = owed_saves_list();
  std::lock_guard lock(o.mu);
  std::vector<std::string> out;
  for (const OwedSave& save : o.saves) out.push_back(save.what);
  return out;
}

Task<std::vector<std::string>> save_owed_again() {
  std::vector<OwedSave> owed;
  {
    OwedSaves& o = owed_saves_list();
    std::lock_guard lock(o.mu);
    owed = o.saves;
  }
  std::vector<std::string> lost;
  for (const OwedSave& save : owed) {
    Status saved;
    if (save.again) saved = co_await save.again();
    if (saved) {
      // Owed no more (an owner that has gone counts as saved), unless a
      // later save failed again meanwhile and noted it anew.
      OwedSaves& o = owed_saves_list();
      std::lock_guard lock(o.mu);
      std::erase_if(o.saves, [&save](const OwedSave& s) { return s.owner == save.owner && s.noted == save.noted; });
      continue;
    }
    std::string what = save.what;
    if (!what.empty() && what[0] >= 'a' && what[0] <= 'z') what[0] = static_cast<char>(what[0] - 'a' + 'A');
    log_line(what + " could not be saved as Pelorcast stopped: what changed since its last save is lost (" +
             saved.error().message + ")");
    lost.push_back(save.what);
  }
  co_return lost;
}

bool wait_for_owed_writes(std::chrono::milliseconds limit) {
  OwedRuns& o = owed_runs();
  std::unique_lock lock(o.mu);
  return o.done.wait_for(lock, limit, [&] { return o.runs == 0; });
}

struct WriteBehind::State {
  std::function<Status()> write;
  std::string what;  // empty: its failures note no save owed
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

WriteBehind::WriteBehind(std::function<Status()> write, std::string what) : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->what = std::move(what);
}

WriteBehind::~WriteBehind() { note_save_settled(state_.get()); }

void WriteBehind::request(std::shared_ptr<const void> keep) { ask(state_, std::move(keep)); }

void WriteBehind::ask(const std::shared_ptr<State>& state, std::shared_ptr<const void> keep) {
  {
    std::lock_guard lock(state->mu);
    ++state->asked;
    if (keep) state->keep = std::move(keep);
  }
  if (!state->gate.ask()) return;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(wait_for_owed_runs); });
  {
    std::lock_guard lock(owed_runs().mu);
    ++owed_runs().runs;
  }
  BlockingPool::shared().post([state] { run_writes(state); });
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

Task<Status> WriteBehind::write_again(std::weak_ptr<State> weak) {
  auto state = weak.lock();
  if (!state) co_return Status{};
  std::uint64_t from = 0;
  {
    std::lock_guard lock(state->mu);
    from = state->asked;
  }
  ask(state, nullptr);
  co_return co_await written_after(std::move(state), from);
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
    // A failed write owes the value until a later one stores it; the
    // note goes before the waiters hear of the write.
    if (!state->what.empty()) {
      // A refusal (a store that takes no change) kept nothing to owe.
      if (written || !is_write_failure(written.error())) {
        note_save_settled(state.get());
      } else {
        std::weak_ptr<State> weak = state;
        note_owed_save(state.get(), state->what, [weak] { return write_again(weak); });
      }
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
