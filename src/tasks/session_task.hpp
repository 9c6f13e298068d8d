// Background tasks that Claude Code starts beside a turn (a shell command
// sent to the background, or a subagent), as the host keeps them.
//
// `SessionTask` is the record screens see and the sessions store keeps; its
// JSON form always has the same 18 keys in the same order, `null` for an
// absent optional value. `read_session_task` is the strict reader for such
// values arriving in messages.
//
// `RunTasks` is what a run keeps about its tasks (the list, the memory of
// recent tool uses that can start one, and the publishing fields). The
// `apply_*` calls change it for one stream-json line's record
// (claude_stream/stream_record.hpp) and say whether the
// list must be published now, soon (progress, at most once a second), or
// not at all. The caller holds the run's lock around every call.
//
// Thread safety: plain values; callers serialise access.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude_stream/stream_record.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

struct SessionTask {
  std::string id;
  std::optional<std::string> tool_use_id;
  std::string kind;  // "shell" or "agent"
  std::string name;
  std::optional<std::string> command;
  std::optional<std::string> subagent;
  std::optional<std::string> prompt;
  std::string state;  // "running", "done", "stopped", "failed" or "lost"
  std::optional<std::string> activity;
  std::optional<std::string> summary;
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> tool_uses;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> output_file;
  std::optional<std::string> session;
  bool seen = false;
  friend bool operator==(const SessionTask&, const SessionTask&) = default;
};

// The 18 members in their written order (common/json_record.hpp).
constexpr auto json_members(std::type_identity<SessionTask>) {
  using T = SessionTask;
  return std::tuple{json_field("id", &T::id),           json_field("toolUseId", &T::tool_use_id),
                    json_field("kind", &T::kind),       json_field("name", &T::name),
                    json_field("command", &T::command), json_field("subagent", &T::subagent),
                    json_field("prompt", &T::prompt),   json_field("state", &T::state),
                    json_field("activity", &T::activity), json_field("summary", &T::summary),
                    json_field("tokens", &T::tokens),   json_field("toolUses", &T::tool_uses),
                    json_field("startedAt", &T::started_at), json_field("endedAt", &T::ended_at),
                    json_field("durationMs", &T::duration_ms), json_field("outputFile", &T::output_file),
                    json_field("session", &T::session), json_field("seen", &T::seen)};
}

Json session_task_json(const SessionTask& task);
Json session_tasks_json(const std::vector<SessionTask>& tasks);
// Nothing when the value does not read as a task (wrong type, a key given
// twice, a fraction, a negative counter, an out-of-range time).
std::optional<SessionTask> read_session_task(const Json& value);

// Walks a list of JSON values and yields the readable tasks, in order.
class NextTaskFromValues {
 public:
  explicit NextTaskFromValues(const Json& values) : values_(values) {}
  std::optional<SessionTask> next();

 private:
  const Json& values_;
  std::size_t at_ = 0;
};
std::vector<SessionTask> next_task_from_values(const Json& values);

// A non-empty JSON string, copied; nothing for anything else.
std::optional<std::string> json_nonempty_string(const Json* value);

enum class TaskPublish { nothing, now, soon };

struct RunTasks {
  std::vector<SessionTask> tasks;                    // in start order
  std::deque<std::pair<std::string, Json>> tool_uses;  // newest last, at most 200
  std::int64_t changed_at = 0;                       // when the last event was made
  bool dirty = false;                                // a deferred event is scheduled
};

inline constexpr std::size_t kToolUseMemory = 200;

// An assistant message's tool uses: remembers Bash, Task and Agent ones.
void remember_tool_uses(RunTasks& run, const std::vector<ToolUseBlock>& tool_uses);
// A task line that counts (`TaskLine::counts`; the caller checks).
TaskPublish apply_task_line(RunTasks& run, const TaskLine& line, const std::optional<std::string>& claude_session_id,
                            std::int64_t now);
// A user line's tool results: an output file named in one.
TaskPublish apply_task_tool_results(RunTasks& run, const std::vector<ToolResultBlock>& results);
// The output file a tool result text names, if any.
std::optional<std::string> output_file_in_text(std::string_view text);

// Folds "soon" into the publishing rule: true when the event is to be made
// now; `schedule` is set when a deferred publication must be started.
bool publish_decision(RunTasks& run, TaskPublish outcome, std::int64_t now, bool& schedule);

// The `tasks` event; clears the dirty flag and sets the changed time.
Json make_tasks_event(RunTasks& run, std::int64_t now, std::optional<std::string> lost_cause = std::nullopt);

// End of the process: running tasks become lost. True when any did.
bool mark_running_tasks_lost(RunTasks& run, std::int64_t now);

}  // namespace ax
