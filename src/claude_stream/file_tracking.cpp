/*
 * Watches the lines of a run and tells a sink when to snapshot the folder, which file edits are
 * coming and which shell commands have ended. track_stream_line picks the step by the kind of
 * line. Streamed blocks gather their input piece by piece until they stop, while complete
 * assistant messages report the same tool uses again, so a sink must expect an edit's id twice.
 * Results in user lines close the Bash uses opened earlier. The tracking lock covers only the
 * tables and is released before each call to the sink.
 */
#include "claude_stream/file_tracking.hpp"


namespace ax {

void RecordingTouchSink::folder_snapshot() {
  std::lock_guard lock(mutex_);
  ++snapshots_;
}

void RecordingTouchSink::record_edit_touch(const std::string& id, const std::string& tool, const Json& input) {
  std::lock_guard lock(mutex_);
  ++edit_calls_;
  // The first call for an id is kept; a repeat has already been counted above but adds no edit.
  if (!handled_.insert(id).second) return;
  edits_.push_back({id, tool, input});
}

void RecordingTouchSink::record_bash_changes(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  shell_checks_.push_back(ids);
}

int RecordingTouchSink::snapshots() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}
std::vector<RecordingTouchSink::Edit> RecordingTouchSink::edits() const {
  std::lock_guard lock(mutex_);
  return edits_;
}
int RecordingTouchSink::edit_calls() const {
  std::lock_guard lock(mutex_);
  return edit_calls_;
}
std::vector<std::vector<std::string>> RecordingTouchSink::shell_checks() const {
  std::lock_guard lock(mutex_);
  return shell_checks_;
}

bool is_editing_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

namespace {

void track_partial(StreamToolTracking& t, FileTouchSink& sink, const PartialLine& line) {
  // Block indexes alone can collide: two parents may each stream a block 0, so the parent is part
  // of the key.
  std::pair<std::string, std::int64_t> key{line.parent, line.index};
  switch (line.kind) {
    case PartialLine::Kind::tool_start: {
      std::lock_guard lock(t.mutex);
      if (line.tool.name == "Bash" && !line.tool.id.empty()) t.open_shells.insert(line.tool.id);
      // Assigning replaces any block left under this key, so the deltas that follow start from
      // empty input.
      t.blocks[key] = StreamedBlock{line.tool.id, line.tool.name, ""};
      break;
    }
    case PartialLine::Kind::input_delta: {
      std::lock_guard lock(t.mutex);
      // A delta whose start was not seen has no block and is ignored.
      if (auto it = t.blocks.find(key); it != t.blocks.end()) it->second.input += line.text;
      break;
    }
    case PartialLine::Kind::block_stop: {
      // The block is taken out under the lock, then parsed and reported without it.
      std::optional<StreamedBlock> done;
      {
        std::lock_guard lock(t.mutex);
        if (auto it = t.blocks.find(key); it != t.blocks.end()) {
          done = std::move(it->second);
          t.blocks.erase(it);
        }
      }
      if (!done || !is_editing_tool(done->name)) return;
      // The input arrives as fragments of JSON text, such as {"file_ and then path":"a"}, so it is
      // parsed only when the block stops. If it can't be parsed nothing is reported here, and the
      // complete assistant message still reports the edit.
      if (auto input = parse_lenient(done->input)) sink.record_edit_touch(done->id, done->name, *input);
      break;
    }
    case PartialLine::Kind::message_start: {
      // Indexes start over with each message, so unfinished blocks of this parent are dropped;
      // those of other parents stay.
      std::lock_guard lock(t.mutex);
      for (auto it = t.blocks.begin(); it != t.blocks.end();)
        it = it->first.first == key.first ? t.blocks.erase(it) : std::next(it);
      break;
    }
    case PartialLine::Kind::text_delta:
    case PartialLine::Kind::other: break;
  }
}

void track_tool_uses(StreamToolTracking& t, FileTouchSink& sink, const AssistantLine& line) {
  for (const auto& tool : line.tool_uses) {
    if (tool.name == "Bash" && !tool.id.empty()) {
      std::lock_guard lock(t.mutex);
      // `handled` keeps a repeated assistant message from reopening a shell whose result has
      // already come.
      if (t.handled.insert(tool.id).second) t.open_shells.insert(tool.id);
    } else if (is_editing_tool(tool.name)) {
      sink.record_edit_touch(tool.id, tool.name, tool.input);
    }
  }
}

void track_tool_results(StreamToolTracking& t, FileTouchSink& sink, const UserLine& line) {
  // A replayed line repeats earlier results, so it must not close a shell or trigger a check.
  if (line.replay) return;
  std::vector<std::string> finished;
  {
    std::lock_guard lock(t.mutex);
    // Erasing both tests and closes: results of other tools, or repeated ones, erase nothing. A
    // line with two open Bash results and one other gives a single sink call with two ids.
    for (const auto& result : line.tool_results)
      if (t.open_shells.erase(result.tool_use_id) > 0) finished.push_back(result.tool_use_id);
  }
  if (!finished.empty()) sink.record_bash_changes(finished);
}

}  // namespace

void track_stream_line(StreamToolTracking& t, FileTouchSink& sink, const StreamLine& line) {
  if (std::holds_alternative<InitLine>(line)) {
    sink.folder_snapshot();
  } else if (const auto* assistant = std::get_if<AssistantLine>(&line)) {
    track_tool_uses(t, sink, *assistant);
  } else if (const auto* user = std::get_if<UserLine>(&line)) {
    track_tool_results(t, sink, *user);
  } else if (const auto* partial = std::get_if<PartialLine>(&line)) {
    track_partial(t, sink, *partial);
  }
}

}  // namespace ax
