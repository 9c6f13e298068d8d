// The folder's touch tracker behind the stream's file tracking: what the
// runner's reader task calls for the tool uses of a running session.
//
// - `folder_snapshot` (a turn starts): the baseline is taken on the
//   blocking pool; the call returns at once.
// - `record_edit_touch`: in place, so the copy is taken before the tool
//   runs.
// - `record_bash_changes`: the comparison runs on the blocking pool.
//
// Thread safety: as the tracker's; the sink itself holds nothing else.
#pragma once

#include <memory>

#include "claude_stream/file_tracking.hpp"
#include "files/touch_tracker.hpp"

namespace ax::files {

class TrackerTouchSink : public FileTouchSink {
 public:
  explicit TrackerTouchSink(std::shared_ptr<TouchTracker> tracker) : tracker_(std::move(tracker)) {}

  void folder_snapshot() override;
  void record_edit_touch(const std::string& tool_use_id, const std::string& tool, const Json& input) override;
  void record_bash_changes(const std::vector<std::string>& finished_tool_use_ids) override;

  const std::shared_ptr<TouchTracker>& tracker() const { return tracker_; }

 private:
  std::shared_ptr<TouchTracker> tracker_;
};

}  // namespace ax::files
