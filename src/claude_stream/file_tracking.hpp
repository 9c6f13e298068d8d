// Following tool uses in the stream so the session's folder record knows
// about an edit or a shell command before the tool runs.
//
// `claude` streams each tool use block by block (`stream_event` lines)
// before it runs the tool and repeats it in the complete `assistant`
// message; `track_stream_line` passes on whichever comes first and the
// folder's tracker ignores a tool use it has already handled. The step runs
// in the run's reader task before the run's lock is taken, and only for a
// run that tracks a folder.
//
// `FileTouchSink` is what the step calls on the folder's tracker;
// `RecordingTouchSink` keeps the calls (it stands in until a run has a
// real tracker, and serves the tests).
//
// Thread safety: `StreamToolTracking` has its own lock; sinks must be safe
// to call from the reader task while others use them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "claude_stream/stream_record.hpp"
#include "common/json.hpp"

namespace ax {

class FileTouchSink {
 public:
  virtual ~FileTouchSink() = default;
  // A new snapshot of the folder (at the start of every turn).
  virtual void folder_snapshot() = 0;
  // Before an editing tool runs: copy the file it is about to change.
  virtual void record_edit_touch(const std::string& tool_use_id, const std::string& tool, const Json& input) = 0;
  // After shell commands finished: look for the files they changed.
  virtual void record_bash_changes(const std::vector<std::string>& finished_tool_use_ids) = 0;
};

class RecordingTouchSink : public FileTouchSink {
 public:
  struct Edit {
    std::string id, tool;
    Json input;
  };
  void folder_snapshot() override;
  void record_edit_touch(const std::string& tool_use_id, const std::string& tool, const Json& input) override;
  void record_bash_changes(const std::vector<std::string>& finished_tool_use_ids) override;

  int snapshots() const;
  std::vector<Edit> edits() const;  // the first touch of each tool use
  int edit_calls() const;           // every call, repeats included
  std::vector<std::vector<std::string>> shell_checks() const;

 private:
  mutable std::mutex mutex_;
  int snapshots_ = 0;
  int edit_calls_ = 0;
  std::set<std::string> handled_;
  std::vector<Edit> edits_;
  std::vector<std::vector<std::string>> shell_checks_;
};

struct StreamedBlock {
  std::string id, name, input;
};

struct StreamToolTracking {
  std::mutex mutex;
  std::set<std::string> handled;      // Bash tool uses already passed on
  std::set<std::string> open_shells;  // Bash tool uses without a result yet
  std::map<std::pair<std::string, std::int64_t>, StreamedBlock> blocks;  // (parent, index)
};

bool is_editing_tool(std::string_view name);

// One line's record: an init takes a folder snapshot, tool uses and their
// results and the streamed blocks reach the sink.
void track_stream_line(StreamToolTracking& tracking, FileTouchSink& sink, const StreamLine& line);

}  // namespace ax
