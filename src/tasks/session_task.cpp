/*
 * Keeps the list of background tasks of one run and decides when a new list is worth sending. Tool
 * uses are remembered first, so that a later "started" line can take its name, command and prompt
 * from the input of the call that began it; progress and end lines then update that row, and tool
 * results add the output file. Each change yields a TaskPublish, which publish_decision turns into
 * send now, send later or nothing, and make_tasks_event builds the event and resets that throttle.
 * All state is in the caller's RunTasks, and the functions take no lock of their own.
 */
#include "tasks/session_task.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace ax {

namespace {

const Json* member(const Json& j, std::string_view key) { return j.is_object() ? json_member(j, key) : nullptr; }

std::optional<std::string> text_at(const Json& j, std::string_view key) { return json_nonempty_string(member(j, key)); }

// The pointer leads into run.tasks and goes stale as soon as a task is added.
SessionTask* find_task(RunTasks& run, std::string_view id) {
  for (auto& t : run.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

// A count missing from the line leaves the value of an earlier line in place.
void read_usage_counts(SessionTask& task, const TaskLine::Usage& usage) {
  if (usage.total_tokens) task.tokens = usage.total_tokens;
  if (usage.tool_uses) task.tool_uses = usage.tool_uses;
}

std::uint64_t elapsed(std::int64_t now, std::int64_t started) {
  // A clock that was set back gives 0; subtracting 5000 from 4200 would otherwise wrap into a huge
  // unsigned number.
  return now > started ? static_cast<std::uint64_t>(now - started) : 0;
}

}  // namespace

std::optional<std::string> json_nonempty_string(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

Json session_task_json(const SessionTask& t) { return write_json_record(t); }

Json session_tasks_json(const std::vector<SessionTask>& tasks) { return member_value_json(tasks); }

std::optional<SessionTask> read_session_task(const Json& value) {
  auto task = read_json_record<SessionTask>(value);
  if (!task) return std::nullopt;
  return std::move(*task);
}

std::optional<SessionTask> NextTaskFromValues::next() {
  if (!values_.is_array()) return std::nullopt;
  while (at_ < values_.size()) {
    // The index moves on before the result is checked, so an unreadable element is skipped and
    // cannot stall the walk.
    if (auto t = read_session_task(values_[at_++])) return t;
  }
  return std::nullopt;
}

std::vector<SessionTask> next_task_from_values(const Json& values) {
  std::vector<SessionTask> out;
  NextTaskFromValues walk(values);
  while (auto t = walk.next()) out.push_back(std::move(*t));
  return out;
}

void remember_tool_uses(RunTasks& run, const std::vector<ToolUseBlock>& tool_uses) {
  for (const auto& tool : tool_uses) {
    if (tool.name != "Bash" && tool.name != "Task" && tool.name != "Agent") continue;
    if (tool.id.empty()) continue;
    bool known = std::any_of(run.tool_uses.begin(), run.tool_uses.end(), [&](const auto& e) { return e.first == tool.id; });
    // A repeated id keeps the input seen first and its place in the queue.
    if (known) continue;
    run.tool_uses.emplace_back(tool.id, tool.input);
    // The oldest use is dropped beyond the limit; a task started from it later gets its texts from
    // the line itself or the fixed names.
    if (run.tool_uses.size() > kToolUseMemory) run.tool_uses.pop_front();
  }
}

TaskPublish apply_task_line(RunTasks& run, const TaskLine& line, const std::optional<std::string>& claude_session_id,
                            std::int64_t now) {
  const auto& task_id = line.task_id;
  if (!task_id) return TaskPublish::nothing;
  if (line.kind == TaskLine::Kind::started) {
    // A task that is not in the background gets no row, so its later progress and end lines find
    // nothing and are ignored too.
    if (!line.backgrounded) return TaskPublish::nothing;
    const auto& description = line.description;
    // A repeated start can change the name and nothing else: start time and state stay, so a
    // finished task does not go back to running.
    if (SessionTask* known = find_task(run, *task_id)) {
      if (description) known->name = *description;
      return TaskPublish::now;
    }
    SessionTask t;
    t.id = *task_id;
    t.tool_use_id = line.tool_use_id;
    static const Json kNoInput = Json(nullptr);
    // Stays null when the tool use is unknown; from_input then finds nothing and the fallbacks
    // apply.
    const Json* input = &kNoInput;
    if (t.tool_use_id)
      for (const auto& e : run.tool_uses)
        if (e.first == *t.tool_use_id) {
          input = &e.second;
          break;
        }
    // A line without a task type compares unequal and becomes an agent.
    bool shell = line.task_type == std::optional<std::string>("local_bash");
    t.kind = shell ? "shell" : "agent";
    auto from_input = [&](std::string_view key) { return input->is_object() ? text_at(*input, key) : std::nullopt; };
    // The line's description wins, then the one in the tool input, then a fixed text. An empty
    // text in the input counts as missing.
    t.name = description ? *description
                         : from_input("description").value_or(shell ? "A background shell" : "A background agent");
    if (shell) t.command = from_input("command");
    t.subagent = line.subagent_type;
    if (!t.subagent) t.subagent = from_input("subagent_type");
    t.prompt = line.prompt;
    if (!t.prompt) t.prompt = from_input("prompt");
    t.state = "running";
    t.started_at = now;
    t.session = claude_session_id;
    run.tasks.push_back(std::move(t));
    return TaskPublish::now;
  }
  SessionTask* task = find_task(run, *task_id);
  if (task == nullptr) return TaskPublish::nothing;
  const auto& usage = line.usage;
  if (line.kind == TaskLine::Kind::progress) {
    if (const auto& d = line.description) {
      std::string_view text = *d;
      // "Running npm test" becomes "npm test".
      if (text.size() >= 8 && text.starts_with("Running ")) text.remove_prefix(8);
      task->activity = std::string(text);
    }
    if (usage) {
      read_usage_counts(*task, *usage);
      if (usage->duration_ms) task->duration_ms = usage->duration_ms;
    }
    return TaskPublish::soon;
  }
  auto status = line.status.value_or("");
  // Every line that is neither a start nor a progress line ends the task. A missing or unknown
  // status counts as failed. The old state is not checked, so a task marked lost still takes its
  // real outcome if that arrives later.
  task->state = status == "killed" || status == "stopped" ? "stopped" : status == "completed" ? "done" : "failed";
  if (line.summary) task->summary = line.summary;
  if (line.output_file) task->output_file = line.output_file;
  std::optional<std::uint64_t> duration;
  if (usage) {
    read_usage_counts(*task, *usage);
    duration = usage->duration_ms;
  }
  // The reported duration wins; without one the clock decides and replaces any value from progress
  // lines: started at 1000 and ended at 4500 gives 3500.
  task->duration_ms = duration ? *duration : elapsed(now, task->started_at);
  task->ended_at = now;
  return TaskPublish::now;
}

std::optional<std::string> output_file_in_text(std::string_view text) {
  static constexpr std::string_view kMark = "Output is being written to: ";
  auto at = text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMark.size());
  std::size_t pos = 0, end = rest.size();
  while (pos < rest.size()) {
    // Remembers where the character begins, because next_scalar moves pos past it; a white space
    // of several bytes thus stays out of the path whole.
    std::size_t here = pos;
    char32_t c = next_scalar(rest, pos);
    if (is_unicode_white_space(c)) {
      end = here;
      break;
    }
  }
  std::string_view path = rest.substr(0, end);
  while (!path.empty() && (path.back() == '.' || path.back() == ',')) path.remove_suffix(1);
  if (path.size() < 7 || !path.ends_with(".output")) return std::nullopt;
  return std::string(path);
}

TaskPublish apply_task_tool_results(RunTasks& run, const std::vector<ToolResultBlock>& results) {
  TaskPublish out = TaskPublish::nothing;
  for (const auto& result : results) {
    if (result.tool_use_id.empty()) continue;
    SessionTask* task = nullptr;
    for (auto& t : run.tasks)
      if (t.tool_use_id == result.tool_use_id) {
        task = &t;
        break;
      }
    // The first file found stays. A result that arrives before its task has a row is passed over,
    // and so is one for a task without a tool use id.
    if (task == nullptr || task->output_file) continue;
    if (auto file = output_file_in_text(result.text)) {
      task->output_file = std::move(file);
      out = TaskPublish::now;
    }
  }
  return out;
}

bool publish_decision(RunTasks& run, TaskPublish outcome, std::int64_t now, bool& schedule) {
  schedule = false;
  if (outcome == TaskPublish::nothing) return false;
  if (outcome == TaskPublish::now) return true;
  // With the last event at 5000, a "soon" change at 6000 goes out at once, while one at 5999 is
  // held back.
  if (now - run.changed_at > 999) return true;
  // The first change held back sets schedule, and the caller then has to send the list later.
  // Further ones return false without a second timer, until make_tasks_event clears the flag.
  if (!run.dirty) {
    run.dirty = true;
    schedule = true;
  }
  return false;
}

Json make_tasks_event(RunTasks& run, std::int64_t now, std::optional<std::string> lost_cause) {
  Json e = Json::object();
  e["t"] = "tasks";
  e["tasks"] = session_tasks_json(run.tasks);
  if (lost_cause) e["lostCause"] = *lost_cause;
  // Building the event counts as sending it: the wait starts anew and a held-back change is taken
  // as delivered, so build one only to send it.
  run.changed_at = now;
  run.dirty = false;
  return e;
}

// Closes the rows still marked running, with the time up to now as their duration. The result
// tells whether a row changed, so false means there is no new list to send.
bool mark_running_tasks_lost(RunTasks& run, std::int64_t now) {
  bool any = false;
  for (auto& t : run.tasks) {
    if (t.state != "running") continue;
    t.state = "lost";
    t.ended_at = now;
    t.duration_ms = elapsed(now, t.started_at);
    any = true;
  }
  return any;
}

}  // namespace ax
