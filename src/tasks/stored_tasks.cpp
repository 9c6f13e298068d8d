/*
 * Holds one task record per session and changes it through a single path. Pure functions merge,
 * mark and summarise a record; `TaskStore::change` runs them as callbacks between a load and a
 * save, writes only when the record differs, and announces the result after releasing the lock. A
 * record the store refused may stay in `unsaved_`, which takes precedence over the stored text on
 * every load until a later write succeeds.
 */
#include "tasks/stored_tasks.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/time_text.hpp"
#include "common/write_behind.hpp"
#include "store/checked_writes.hpp"

namespace ax {

namespace {

// A clock that stepped back gives 0 instead of wrapping round to a huge unsigned number: now 1000
// with started 4000 yields 0.
std::uint64_t elapsed(std::int64_t now, std::int64_t started) {
  return now > started ? static_cast<std::uint64_t>(now - started) : 0;
}

void lose_task(SessionTask& t, std::int64_t now) {
  t.state = "lost";
  t.ended_at = now;
  t.duration_ms = elapsed(now, t.started_at);
}

}  // namespace

Json lost_note_json(const LostNote& n) { return write_json_record(n); }

Json stored_tasks_json(const StoredTasks& r) { return write_json_record(r); }

StoredTasks read_stored_tasks(std::string_view text) {
  // The record is an object, or the list [tasks, lost]; a member given
  // twice makes the text unreadable.
  auto parsed = parse_strict(text, {.root = JsonRoot::object_or_array});
  if (!parsed) return {};
  if (parsed->is_array() && parsed->size() > 2) return {};
  auto read = read_json_record<StoredTasks>(*parsed, /*positional=*/parsed->is_array());
  if (!read) return {};
  return std::move(*read);
}

// A hidden note stays in the record; only its display is suppressed. One that names no task counts
// as hidden too.
std::optional<LostNote> visible_lost_note(const StoredTasks& r) {
  if (!r.lost || r.lost->dismissed || r.lost->cause == "update" || r.lost->ids.empty()) return std::nullopt;
  return r.lost;
}

Json build_tasks_message(const StoredTasks& r) {
  Json m = Json::object();
  m["t"] = "tasks";
  m["tasks"] = session_tasks_json(r.tasks);
  auto note = visible_lost_note(r);
  m["lost"] = note ? lost_note_json(*note) : Json(nullptr);
  return m;
}

std::size_t count_failed_unseen_tasks(const std::vector<SessionTask>& tasks) {
  return static_cast<std::size_t>(
      std::count_if(tasks.begin(), tasks.end(), [](const SessionTask& t) { return t.state == "failed" && !t.seen; }));
}

std::size_t count_running_tasks(const std::vector<SessionTask>& tasks) {
  return static_cast<std::size_t>(
      std::count_if(tasks.begin(), tasks.end(), [](const SessionTask& t) { return t.state == "running"; }));
}

// `change` compares this before and after an edit to decide on the session notice, so a new
// activity text alone causes none, while a task going from running to done does.
TaskSummary summarise_tasks(const StoredTasks& r) {
  TaskSummary s;
  s.running = count_running_tasks(r.tasks);
  s.unseen_failures = count_failed_unseen_tasks(r.tasks);
  s.visible_note = visible_lost_note(r).has_value();
  s.has_tasks = !r.tasks.empty();
  return s;
}

std::vector<SessionTask> merge_session_tasks(StoredTasks& r, const std::vector<SessionTask>& incoming,
                                             const std::string& cause, std::int64_t now) {
  // Taken before the loop below overwrites states; the last step needs to know which tasks were
  // still running until this message.
  std::vector<std::string> was_running;
  for (const auto& t : r.tasks)
    if (t.state == "running") was_running.push_back(t.id);
  std::vector<SessionTask> newly_failed;
  for (const auto& in : incoming) {
    auto it = std::find_if(r.tasks.begin(), r.tasks.end(), [&](const SessionTask& t) { return t.id == in.id; });
    if (it == r.tasks.end()) {
      if (in.state == "failed") newly_failed.push_back(in);
      r.tasks.push_back(in);
      continue;
    }
    // A finished task is never set running again.
    if (it->state != "running" && in.state == "running") continue;
    // Only the step into "failed" counts, so a message that repeats the same failure does not
    // announce it again.
    if (in.state == "failed" && it->state != "failed") newly_failed.push_back(in);
    // For a task already listed, the record's own flag outlives the overwrite; the incoming one is
    // ignored.
    bool seen = it->seen;
    *it = in;
    it->seen = seen;
  }
  // The message is taken as the full list: a running task it does not name is lost. With A and B
  // running and only A named, B is lost; an empty list loses both.
  std::vector<std::string> lost_ids;
  for (auto& t : r.tasks) {
    if (t.state != "running") continue;
    bool named = std::any_of(incoming.begin(), incoming.end(), [&](const SessionTask& in) { return in.id == t.id; });
    if (named) continue;
    lose_task(t, now);
    lost_ids.push_back(t.id);
  }
  // Drops finished tasks from the front, the oldest first. Running ones are never dropped, so the
  // list stays above the limit when nothing else is left to remove.
  while (r.tasks.size() > kStoredTaskLimit) {
    auto oldest = std::find_if(r.tasks.begin(), r.tasks.end(), [](const SessionTask& t) { return t.state != "running"; });
    if (oldest == r.tasks.end()) break;
    r.tasks.erase(oldest);
  }
  // Adds tasks the message itself reports as lost, provided they were running here before.
  // `listed` keeps an id that comes twice from being named twice.
  for (const auto& in : incoming) {
    if (in.state != "lost") continue;
    bool was = std::find(was_running.begin(), was_running.end(), in.id) != was_running.end();
    bool listed = std::find(lost_ids.begin(), lost_ids.end(), in.id) != lost_ids.end();
    if (was && !listed) lost_ids.push_back(in.id);
  }
  // A new loss replaces the earlier note, dismissed or not; without one the earlier note stands.
  if (!lost_ids.empty()) r.lost = LostNote{now, cause, std::move(lost_ids), false, false};
  return newly_failed;
}

bool mark_stored_tasks_lost(StoredTasks& r, const std::string& cause, bool mid_turn, std::int64_t now) {
  std::vector<std::string> ids;
  for (auto& t : r.tasks) {
    if (t.state != "running") continue;
    lose_task(t, now);
    ids.push_back(t.id);
  }
  if (ids.empty()) return false;
  r.lost = LostNote{now, cause, std::move(ids), mid_turn, false};
  return true;
}

// An unknown or already seen id leaves the record equal, so `change` writes and sends nothing.
void mark_stored_task_seen(StoredTasks& r, std::string_view task_id) {
  for (auto& t : r.tasks)
    if (t.id == task_id && !t.seen) {
      t.seen = true;
      return;
    }
}

void dismiss_lost_note(StoredTasks& r) {
  if (r.lost) r.lost->dismissed = true;
}

std::string stored_tasks_key(std::string_view session_id) { return "tasks." + std::string(session_id); }

namespace {

// The weak pointer lets the store go away before the retry runs; then there is nothing left to
// save. `tasks` and `save` live in the coroutine frame until the awaited work ends, which keeps
// the captured reference valid.
Task<Status> save_kept_again(std::weak_ptr<TaskStore> weak) {
  auto tasks = weak.lock();
  if (!tasks) co_return Status{};
  auto save = [&tasks] { return tasks->save_kept(); };
  co_return co_await run_blocking(save);
}

}  // namespace

TaskStore::~TaskStore() { note_save_settled(this); }

// Needs a store owned by a `shared_ptr`; otherwise `weak_from_this` is empty and the retry does
// nothing.
void TaskStore::note_kept_owed() {
  note_owed_save(this, "the sessions' background task records", [weak = weak_from_this()] {
    return save_kept_again(weak);
  });
}

Status TaskStore::save_kept() {
  std::lock_guard lock(lock_);
  Status out;
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    auto written = put_store_kv_checked(*store_, stored_tasks_key(it->first), dump_compact(stored_tasks_json(it->second)));
    if (!written) {
      // One refusal does not stop the others from being written; only the first error is reported.
      if (out) out = std::unexpected(written.error());
      ++it;
      continue;
    }
    it = unsaved_.erase(it);
  }
  if (unsaved_.empty()) note_save_settled(this);
  return out;
}

TaskStore::TaskStore(std::shared_ptr<SessionStore> store, TaskStoreHooks hooks)
    : store_(std::move(store)), hooks_(std::move(hooks)) {}

StoredTasks TaskStore::load(std::string_view session_id) {
  std::lock_guard lock(lock_);
  return load_locked(session_id);
}

// The caller holds `lock_`. The kept record is newer than the stored text, so reading the store
// first would lose its changes.
StoredTasks TaskStore::load_locked(std::string_view session_id) {
  if (auto it = unsaved_.find(session_id); it != unsaved_.end()) return it->second;
  auto text = get_store_kv(*store_, stored_tasks_key(session_id));
  return text ? read_stored_tasks(*text) : StoredTasks{};
}

// The lock covers load to write, so two edits of one session cannot overwrite each other. The
// callback runs under this non-recursive mutex and must not call back into the same store.
Result<bool> TaskStore::change(const std::string& session_id,
                               const std::function<std::vector<SessionTask>(StoredTasks&)>& change, Refused refused) {
  std::unique_lock lock(lock_);
  StoredTasks record = load_locked(session_id);
  const StoredTasks before = record;
  const TaskSummary summary_before = summarise_tasks(record);
  auto failed = change(record);
  if (record == before) return false;
  auto written = put_store_kv_checked(*store_, stored_tasks_key(session_id), dump_compact(stored_tasks_json(record)));
  if (written) {
    // The record written was loaded from the kept copy, if there was one, so that copy is now out
    // of date.
    unsaved_.erase(session_id);
    if (unsaved_.empty()) note_save_settled(this);
  } else if (refused == Refused::fails) {
    // Only the local copy was edited, so leaving here keeps `unsaved_` as it was.
    return std::unexpected(written.error());
  } else {
    unsaved_.insert_or_assign(session_id, record);
    note_kept_owed();
    log_once("tasks-unsaved:" + written.error().message,
             "tasks: a session's tasks could not be saved (" + written.error().message +
                 "); they are kept and saved with its next change");
  }
  bool summary_changed = summarise_tasks(record) != summary_before;
  // Released before the hooks run, so a hook may call this store again without deadlock.
  lock.unlock();
  if (hooks_.send_live) hooks_.send_live(session_id, build_tasks_message(record));
  if (summary_changed) notify_change(*store_, "session", session_id);
  if (!failed.empty() && hooks_.notify_failed) hooks_.notify_failed(session_id, failed);
  return true;
}

// With the default `Refused::kept` a refused write is no error, so the discarded result tells only
// whether the record changed.
void TaskStore::apply_session_tasks(const std::string& session_id, const Json& tasks,
                                    std::optional<std::string> lost_cause) {
  auto incoming = next_task_from_values(tasks);
  std::string cause = lost_cause.value_or("exited");
  (void)change(session_id, [&](StoredTasks& r) { return merge_session_tasks(r, incoming, cause, now_ms()); });
}

// The callback finishes before `change` returns, so `lost` is set by then, and it stays true even
// when the write was refused.
bool TaskStore::mark_lost(const std::string& session_id, const std::string& cause, bool mid_turn) {
  bool lost = false;
  (void)change(session_id, [&](StoredTasks& r) {
    lost = mark_stored_tasks_lost(r, cause, mid_turn, now_ms());
    return std::vector<SessionTask>{};
  });
  return lost;
}

// A `false` from `change` means nothing needed changing and counts as success; only a refused
// write is an error.
Status TaskStore::mark_seen(const std::string& session_id, std::string_view task_id) {
  auto changed = change(
      session_id,
      [&](StoredTasks& r) {
        mark_stored_task_seen(r, task_id);
        return std::vector<SessionTask>{};
      },
      Refused::fails);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

Status TaskStore::dismiss_note(const std::string& session_id) {
  auto changed = change(
      session_id,
      [&](StoredTasks& r) {
        dismiss_lost_note(r);
        return std::vector<SessionTask>{};
      },
      Refused::fails);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace ax
