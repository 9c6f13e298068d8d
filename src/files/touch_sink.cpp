#include "files/touch_sink.hpp"

#include "common/blocking.hpp"

namespace ax::files {

void TrackerTouchSink::folder_snapshot() {
  if (!tracker_->work_dir) return;
  BlockingPool::shared().post([tracker = tracker_] {
    try {
      take_baseline(*tracker);
    } catch (...) {
      // A missing baseline only means the next shell check records nothing.
    }
  });
}

void TrackerTouchSink::record_edit_touch(const std::string& id, const std::string& tool, const Json& input) {
  files::record_edit_touch(*tracker_, id, tool, input);
}

void TrackerTouchSink::record_bash_changes(const std::vector<std::string>& ids) {
  files::record_bash_changes(tracker_, ids);
}

}  // namespace ax::files
