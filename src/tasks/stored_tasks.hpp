// The last known background tasks of each session, kept in the sessions
// store's key-value table under "tasks." + the session id, with the note
// that tells the person when running tasks were lost.
//
// `merge_session_tasks` is the whole merge of one `tasks` message into a
// record (pure). `TaskStore` wraps the load, merge, save and notices in the
// host-wide task-store lock: every read-modify-write of any session's record
// goes through `TaskStore::change`, and is saved only when the record
// changed. The lock is a plain blocking mutex taken before the sessions
// store's own locks; call these from the blocking pool.
//
// Thread safety: `TaskStore` may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "store/session_store.hpp"
#include "tasks/session_task.hpp"

namespace ax {

struct LostNote {
  std::int64_t at = 0;
  std::string cause;  // "exited", "stopped", "restart", "quit" or "update"
  std::vector<std::string> ids;
  bool mid_turn = false;
  bool dismissed = false;
  friend bool operator==(const LostNote&, const LostNote&) = default;
};

struct StoredTasks {
  std::vector<SessionTask> tasks;  // oldest first
  std::optional<LostNote> lost;
  friend bool operator==(const StoredTasks&, const StoredTasks&) = default;
};

// Their members in their written order (common/json_record.hpp).
constexpr auto json_members(std::type_identity<LostNote>) {
  return std::tuple{json_field("at", &LostNote::at),         json_field("cause", &LostNote::cause),
                    json_field("ids", &LostNote::ids),       json_field("midTurn", &LostNote::mid_turn),
                    json_field("dismissed", &LostNote::dismissed)};
}
constexpr auto json_members(std::type_identity<StoredTasks>) {
  return std::tuple{json_field("tasks", &StoredTasks::tasks), json_field("lost", &StoredTasks::lost)};
}

inline constexpr std::size_t kStoredTaskLimit = 100;

Json lost_note_json(const LostNote& note);
Json stored_tasks_json(const StoredTasks& record);
// The stored text: an object with `tasks` and `lost` (other members
// ignored), or the list [tasks, lost]; anything that does not read as a
// whole (a member given twice among them) is the empty record.
StoredTasks read_stored_tasks(std::string_view text);

std::optional<LostNote> visible_lost_note(const StoredTasks& record);
// {"t":"tasks","tasks":[...],"lost":<visible note or null>}
Json build_tasks_message(const StoredTasks& record);

struct TaskSummary {
  std::size_t running = 0;
  std::size_t unseen_failures = 0;
  bool visible_note = false;
  bool has_tasks = false;
  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};
TaskSummary summarise_tasks(const StoredTasks& record);
// Tasks whose `state` is "failed" and that the person has not seen.
std::size_t count_failed_unseen_tasks(const std::vector<SessionTask>& tasks);
// Tasks whose `state` is "running".
std::size_t count_running_tasks(const std::vector<SessionTask>& tasks);

// Merges the readable tasks of one message; returns the tasks that newly
// failed (for the failure notices).
std::vector<SessionTask> merge_session_tasks(StoredTasks& record, const std::vector<SessionTask>& incoming,
                                             const std::string& cause, std::int64_t now);
// Every running task becomes lost; the note names them (when any). True
// when a task was lost.
bool mark_stored_tasks_lost(StoredTasks& record, const std::string& cause, bool mid_turn, std::int64_t now);
void mark_stored_task_seen(StoredTasks& record, std::string_view task_id);
void dismiss_lost_note(StoredTasks& record);

std::string stored_tasks_key(std::string_view session_id);

// Where a saved change is announced; every member may be empty.
struct TaskStoreHooks {
  // The session's live event channel, when it has one.
  std::function<void(const std::string& session_id, const Json& message)> send_live;
  // One "task-failed" notice per task.
  std::function<void(const std::string& session_id, const std::vector<SessionTask>& failed)> notify_failed;
};

// A change the sessions store refuses: a run's report (a tasks message,
// the tasks a run's end loses) is kept in memory as the session's record,
// logged, shown to the screens as it is, and written by the session's next
// change (a save owed meanwhile, which the host's stop tries once more,
// common/write_behind.hpp); a person's change (seen, the note dismissed)
// fails with the store's "not_saved" and changes nothing, in memory or on
// the disk.
class TaskStore : public std::enable_shared_from_this<TaskStore> {
 public:
  TaskStore(std::shared_ptr<SessionStore> store, TaskStoreHooks hooks);
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Writes every record kept in memory: how the first refused write went
  // (those the store took are kept no more). Blocks.
  Status save_kept();

  // The record kept in memory when the store refused it, else the stored one.
  StoredTasks load(std::string_view session_id);
  // A `tasks` message (or a run snapshot's list): `tasks` is the JSON list
  // (anything else counts as empty), `lost_cause` the message's cause.
  void apply_session_tasks(const std::string& session_id, const Json& tasks, std::optional<std::string> lost_cause);
  // True when a running task was marked lost.
  bool mark_lost(const std::string& session_id, const std::string& cause, bool mid_turn);
  Status mark_seen(const std::string& session_id, std::string_view task_id);
  Status dismiss_note(const std::string& session_id);

  enum class Refused { kept, fails };
  // Load, change, save when changed, notify; `change` returns the newly
  // failed tasks. True when the record changed (kept in memory when the
  // store refused it and `refused` is `kept`); with `fails`, a refusal is
  // the store's error and nothing changes.
  Result<bool> change(const std::string& session_id, const std::function<std::vector<SessionTask>(StoredTasks&)>& change,
                      Refused refused = Refused::kept);

 private:
  StoredTasks load_locked(std::string_view session_id);
  // Under lock_: the records kept are a save owed.
  void note_kept_owed();

  std::shared_ptr<SessionStore> store_;
  TaskStoreHooks hooks_;
  std::mutex lock_;
  std::map<std::string, StoredTasks, std::less<>> unsaved_;  // under lock_
};

}  // namespace ax
