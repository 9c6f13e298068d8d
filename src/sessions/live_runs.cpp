/*
 * Two maps, each behind its own mutex, hold shared pointers to runs; all_live_runs copies those
 * pointers out, so what builds on it takes a run's lock with no table lock held.
 * register_session_run enters a run, subscribes to its events and starts a coroutine that drops it
 * from both maps once it exits. State events are posted to the run's executor and re-key the main
 * map through on_session_state_event, which then wakes that session's streams. The stop flag
 * shares a mutex with the main map, so a run is caught either by the stop's pass or as it enters.
 */
#include "sessions/live_runs.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace ax {

namespace {

// An exited run stays in the maps until its watcher calls forget_run, so the lookups that promise
// a live run pass through here to hide it.
std::shared_ptr<SessionRun> alive(const std::shared_ptr<SessionRun>& run) {
  if (!run || get_run_state(*run) == kRunExited) return nullptr;
  return run;
}

void add_process_once(std::vector<ProcessEntry>& list, const ProcessEntry& p) {
  auto same = [&p](const ProcessEntry& e) { return same_process(e, p); };
  if (std::find_if(list.begin(), list.end(), same) == list.end()) list.push_back(p);
}

// Goes by the run and not by a key, because one run may sit under several: re-keying to a reported
// id leaves the earlier key in place.
template <class Map>
void erase_run(Map& map, const SessionRun* run) {
  std::erase_if(map, [run](const auto& entry) { return entry.second.get() == run; });
}

}  // namespace

std::vector<std::shared_ptr<SessionRun>> LiveRuns::all_live_runs() const {
  std::vector<std::shared_ptr<SessionRun>> runs;
  {
    std::lock_guard lock(runs_mu_);
    for (const auto& [key, run] : runs_) runs.push_back(run);
  }
  {
    std::lock_guard lock(awaiting_mu_);
    for (const auto& [key, run] : awaiting_) runs.push_back(run);
  }
  std::vector<std::shared_ptr<SessionRun>> out;
  std::set<const SessionRun*> seen;
  for (auto& run : runs) {
    // The address is recorded before the pointer is moved out. A run held under two keys and also
    // awaiting gives three copies here and one in the result.
    if (alive(run) && seen.insert(run.get()).second) out.push_back(std::move(run));
  }
  return out;
}

std::vector<ProcessEntry> LiveRuns::close_live_runs() const {
  std::vector<ProcessEntry> out;
  for (const auto& run : all_live_runs()) {
    std::optional<InputSender> input;
    std::optional<KillSender> kill;
    {
      std::lock_guard lock(run->mutex);
      auto& st = run->state;
      // Moving from an optional leaves it engaged around a moved-from value, so the reset is what
      // makes the run's state read as having no input; the kill switch needs the same.
      input = std::move(st.input);
      st.input.reset();
      kill = std::move(st.kill_switch);
      st.kill_switch.reset();
      if (st.process) add_process_once(out, *st.process);
    }
    // The ends close here, outside the run's lock: a receiver woken by
    // them may take it.
  }
  return out;
}

std::vector<ProcessEntry> LiveRuns::live_run_processes() const {
  std::vector<ProcessEntry> out;
  for (const auto& run : all_live_runs()) {
    std::lock_guard lock(run->mutex);
    if (run->state.process) add_process_once(out, *run->state.process);
  }
  return out;
}

void LiveRuns::close_for_stop() {
  {
    // The flag goes up before the pass over the table: a run entered earlier is already in the map
    // the pass reads, and one entered later sees the flag in enter_run. The other order would
    // leave a gap between the two.
    std::lock_guard lock(runs_mu_);
    closed_ = true;
  }
  // Every run entered from here on is noted by register_session_run.
  std::vector<std::shared_ptr<SessionRun>> open = all_live_runs();
  for (const auto& run : open) close_run_for_stop(*run);
  // A run entered between the flag and the pass was noted by enter_run already, so the duplicate
  // check in note_since_stop is needed here.
  std::lock_guard lock(runs_mu_);
  for (auto& run : open) note_since_stop(std::move(run));
}

bool LiveRuns::closed_for_stop() const {
  std::lock_guard lock(runs_mu_);
  return closed_;
}

void LiveRuns::note_since_stop(std::shared_ptr<SessionRun> run) {
  // Takes no lock itself: both callers hold runs_mu_, which is not recursive.
  if (std::ranges::find(since_stop_, run) == since_stop_.end()) since_stop_.push_back(std::move(run));
}

std::vector<std::shared_ptr<SessionRun>> LiveRuns::runs_since_stop() const {
  std::lock_guard lock(runs_mu_);
  // These pointers are separate from the maps, so a run that forget_run has dropped is still given
  // here.
  return since_stop_;
}

std::vector<BusyRun> LiveRuns::busy_runs() const {
  std::vector<BusyRun> out;
  for (const auto& run : all_live_runs()) {
    std::lock_guard lock(run->mutex);
    BusyRun busy;
    for (const SessionTask& t : run->state.tasks.tasks) {
      if (t.state == "running") busy.tasks.push_back(t.name.empty() ? std::string("a background task") : t.name);
    }
    busy.mid_turn = run->state.state == kRunBusy;
    // A run between turns still counts while a task runs: one unnamed running task gives mid_turn
    // false and tasks {"a background task"}, and the run is listed.
    if (!busy.mid_turn && busy.tasks.empty()) continue;
    busy.claude_session_id = run->state.claude_session_id;
    busy.starter = run->state.editor;
    busy.run = run;
    out.push_back(std::move(busy));
  }
  return out;
}

std::size_t LiveRuns::busy_count() const { return busy_runs().size(); }

std::size_t count_busy_sessions(const LiveRuns& runs) { return runs.busy_count(); }

std::shared_ptr<SessionRun> LiveRuns::find_live_run(const std::string& id) const {
  std::lock_guard lock(runs_mu_);
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : alive(it->second);
}

std::shared_ptr<SessionRun> LiveRuns::find_live_run_or_alias(const std::string& id) const {
  {
    std::lock_guard lock(runs_mu_);
    // An entry in the main table settles the answer: if its run has exited the result is null, and
    // the awaiting table is not asked.
    if (auto it = runs_.find(id); it != runs_.end()) return alive(it->second);
  }
  std::lock_guard lock(awaiting_mu_);
  auto it = awaiting_.find(id);
  return it == awaiting_.end() ? nullptr : alive(it->second);
}

std::shared_ptr<SessionRun> LiveRuns::find_awaiting(const std::string& id) const {
  std::lock_guard lock(awaiting_mu_);
  auto it = awaiting_.find(id);
  return it == awaiting_.end() ? nullptr : it->second;
}

bool LiveRuns::replace_run_unless_same(const std::string& key, const std::shared_ptr<SessionRun>& run) {
  std::lock_guard lock(runs_mu_);
  auto it = runs_.find(key);
  // Comparison and replacement share one lock, so of two equal events only the first reports a
  // change and wakes the streams.
  if (it != runs_.end() && it->second == run) return false;
  runs_.insert_or_assign(key, run);
  return true;
}

void LiveRuns::insert_run(const std::string& key, std::shared_ptr<SessionRun> run) {
  std::lock_guard lock(runs_mu_);
  runs_[key] = std::move(run);
}

bool LiveRuns::enter_run(const std::string& key, const std::shared_ptr<SessionRun>& run) {
  std::lock_guard lock(runs_mu_);
  runs_[key] = run;
  if (closed_) note_since_stop(run);
  return closed_;
}

void LiveRuns::insert_awaiting(const std::string& id, std::shared_ptr<SessionRun> run) {
  std::lock_guard lock(awaiting_mu_);
  awaiting_[id] = std::move(run);
}

void LiveRuns::remove_awaiting(const std::string& id) {
  std::lock_guard lock(awaiting_mu_);
  awaiting_.erase(id);
}

// The pointer is only compared, never followed. The two locks are taken in turn, not nested.
void LiveRuns::forget_run(const SessionRun* run) {
  {
    std::lock_guard lock(runs_mu_);
    erase_run(runs_, run);
  }
  std::lock_guard lock(awaiting_mu_);
  erase_run(awaiting_, run);
}

Json LiveRuns::runs_by_claude_session() const {
  std::lock_guard lock(runs_mu_);
  return list_live_runs_by_claude_session(runs_);
}

bool on_session_state_event(const std::weak_ptr<LiveRuns>& table, const std::weak_ptr<SessionRun>& run,
                            const Json& event) {
  if (!event.is_object()) return false;
  auto t = event.find("t");
  // The type is checked before get_ref, which throws on a value of another type.
  if (t == event.end() || !t->is_string() || t->get_ref<const std::string&>() != "state") return false;
  auto id = event.find("sessionId");
  if (id == event.end() || !id->is_string()) return false;
  auto runs = table.lock();
  auto held = run.lock();
  // The event comes through a posted task, so the run may have ended meanwhile; entering it then
  // would put it back after forget_run had passed.
  if (!runs || !held || held->exited.get()) return false;
  const std::string& session_id = id->get_ref<const std::string&>();
  // A run entered under "s1" that reports "s2" is now found under both, and the streams of "s2"
  // wake; the same report again stops here.
  if (!runs->replace_run_unless_same(session_id, held)) return false;
  runs->wake_streams(session_id);
  return true;
}

void register_session_run(const std::shared_ptr<LiveRuns>& runs, const std::shared_ptr<SessionRun>& run,
                          const std::string& key) {
  // Entered once the stop has closed the table, it takes no message either
  // and the stop sees it end (entered before, the stop's pass over the
  // table finds it).
  if (runs->enter_run(key, run)) close_run_for_stop(*run);
  // The callback is kept with the run, so a strong pointer to the run in it would keep the run
  // alive through itself.
  std::weak_ptr<LiveRuns> table = runs;
  std::weak_ptr<SessionRun> weak = run;
  // Events come with the run's locks possibly held: the table is changed
  // from a task of its own.
  auto ex = run->executor();
  subscribe_run(*run, RunEventCallback([table, weak, ex](const Json& event) {
    if (!event.is_object() || event.value("t", "") != "state") return;
    boost::asio::post(ex, [table, weak, event] { (void)on_session_state_event(table, weak, event); });
  }));
  auto watch = [table, weak]() -> Task<void> {
    auto held = weak.lock();
    if (!held) co_return;
    // From the lock above until the end, the coroutine itself owns the run, so its address stays
    // valid for forget_run.
    co_await held->exited.wait_until([](bool ended) { return ended; });
    if (auto t = table.lock()) t->forget_run(held.get());
  };
  // The lambda is handed over uncalled, so co_spawn keeps its captures for as long as the
  // coroutine runs; calling it here would leave the coroutine reading a destroyed closure.
  boost::asio::co_spawn(run->executor(), std::move(watch), boost::asio::detached);
}

void LiveRuns::set_stream_wake(std::function<void(const std::string&)> wake) {
  std::lock_guard lock(wake_mu_);
  wake_ = std::move(wake);
}

void LiveRuns::wake_all_streams() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(runs_mu_);
    for (const auto& entry : runs_) ids.push_back(entry.first);
  }
  // The ids were copied so that the wake-up runs without runs_mu_ and may look runs up itself.
  for (const std::string& id : ids) wake_streams(id);
}

void LiveRuns::wake_streams(const std::string& session_id) const {
  std::function<void(const std::string&)> wake;
  {
    std::lock_guard lock(wake_mu_);
    wake = wake_;
  }
  // Called on a copy outside wake_mu_, so the callback may set a new wake-up without deadlock.
  if (wake && !session_id.empty()) wake(session_id);
}

}  // namespace ax
