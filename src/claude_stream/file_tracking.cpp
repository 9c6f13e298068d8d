#include "claude_stream/file_tracking.hpp"

#include "claude_stream/stream_lines.hpp"

namespace ax {

void RecordingTouchSink::folder_snapshot() {
  std::lock_guard lock(mutex_);
  ++snapshots_;
}

void RecordingTouchSink::record_edit_touch(const std::string& id, const std::string& tool, const Json& input) {
  std::lock_guard lock(mutex_);
  ++edit_calls_;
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

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

const Json* content_of(const Json& line) {
  const Json* message = json_at(line, "message");
  const Json* content = message ? json_at(*message, "content") : nullptr;
  return content && content->is_array() ? content : nullptr;
}

std::pair<std::string, std::int64_t> block_key(const Json& line, const Json& event) {
  std::string parent = json_text_at(line, "parent_tool_use_id").value_or("");
  const Json* index = json_at(event, "index");
  auto n = index ? json_i64(*index) : std::nullopt;
  return {parent, n && *n >= 0 ? *n : 0};
}

void track_stream_event(StreamToolTracking& t, FileTouchSink& sink, const Json& line) {
  const Json* event = json_at(line, "event");
  if (event == nullptr || !event->is_object()) return;
  auto type = json_text_at(*event, "type").value_or("");
  auto key = block_key(line, *event);
  if (type == "content_block_start") {
    const Json* block = json_at(*event, "content_block");
    if (block == nullptr || json_text_at(*block, "type") != std::optional<std::string>("tool_use")) return;
    std::string id = json_text_at(*block, "id").value_or("");
    std::string name = json_text_at(*block, "name").value_or("");
    std::lock_guard lock(t.mutex);
    if (name == "Bash" && !id.empty()) t.open_shells.insert(id);
    t.blocks[key] = StreamedBlock{id, name, ""};
  } else if (type == "content_block_delta") {
    const Json* delta = json_at(*event, "delta");
    if (delta == nullptr || json_text_at(*delta, "type") != std::optional<std::string>("input_json_delta")) return;
    auto piece = json_text_at(*delta, "partial_json");
    if (!piece) return;
    std::lock_guard lock(t.mutex);
    if (auto it = t.blocks.find(key); it != t.blocks.end()) it->second.input += *piece;
  } else if (type == "content_block_stop") {
    std::optional<StreamedBlock> done;
    {
      std::lock_guard lock(t.mutex);
      if (auto it = t.blocks.find(key); it != t.blocks.end()) {
        done = std::move(it->second);
        t.blocks.erase(it);
      }
    }
    if (!done || !is_editing_tool(done->name)) return;
    if (auto input = parse_lenient(done->input)) sink.record_edit_touch(done->id, done->name, *input);
  } else if (type == "message_start") {
    std::lock_guard lock(t.mutex);
    for (auto it = t.blocks.begin(); it != t.blocks.end();)
      it = it->first.first == key.first ? t.blocks.erase(it) : std::next(it);
  }
}

}  // namespace

void track_stream_line(StreamToolTracking& t, FileTouchSink& sink, const Json& line) {
  auto type = json_text_at(line, "type").value_or("");
  if (type == "system") {
    if (json_text_at(line, "subtype") == std::optional<std::string>("init")) sink.folder_snapshot();
  } else if (type == "assistant") {
    const Json* content = content_of(line);
    if (content == nullptr) return;
    for (const auto& block : *content) {
      if (json_text_at(block, "type") != std::optional<std::string>("tool_use")) continue;
      std::string id = json_text_at(block, "id").value_or("");
      std::string name = json_text_at(block, "name").value_or("");
      if (name == "Bash" && !id.empty()) {
        std::lock_guard lock(t.mutex);
        if (t.handled.insert(id).second) t.open_shells.insert(id);
      } else if (is_editing_tool(name)) {
        const Json* input = json_at(block, "input");
        sink.record_edit_touch(id, name, input ? *input : null_json());
      }
    }
  } else if (type == "user") {
    if (json_true_at(line, "isReplay")) return;
    const Json* content = content_of(line);
    if (content == nullptr) return;
    std::vector<std::string> finished;
    {
      std::lock_guard lock(t.mutex);
      for (const auto& block : *content) {
        if (json_text_at(block, "type") != std::optional<std::string>("tool_result")) continue;
        std::string id = json_text_at(block, "tool_use_id").value_or("");
        if (t.open_shells.erase(id) > 0) finished.push_back(id);
      }
    }
    if (!finished.empty()) sink.record_bash_changes(finished);
  } else if (type == "stream_event") {
    track_stream_event(t, sink, line);
  }
}

}  // namespace ax
