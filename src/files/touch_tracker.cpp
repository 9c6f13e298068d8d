/*
 * Records which files a session's tools change, along two paths that share one tracker. An
 * edit-type call is recorded from the path in its input, together with a copy of the file as it
 * stands at that moment. Bash calls name no files, so they are recorded by comparing two snapshots
 * of the whole folder; that needs a baseline, and each comparison leaves its own snapshot as the
 * next one's baseline. Both paths do nothing when the tracker was built without a work dir.
 */
#include "files/touch_tracker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/blocking.hpp"
#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "files/paths.hpp"
#include "files/touch_records.hpp"

namespace ax::files {

std::shared_ptr<TouchTracker> make_touch_tracker(const fs::path& records_folder, const fs::path& folder) {
  auto t = std::make_shared<TouchTracker>();
  t->records_folder = records_folder;
  t->folder_as_given = folder;
  // The error_code overloads keep a missing or unreadable folder from throwing; work_dir then
  // stays empty, which the other functions take as nothing to record.
  std::error_code ec;
  fs::path c = fs::canonical(folder, ec);
  if (!ec && fs::is_directory(c, ec)) t->work_dir = c;
  return t;
}

void record_edit_touch(TouchTracker& tracker, const std::string& id, const std::string& name, const Json& input) {
  if (id.empty() || !tracker.work_dir) return;
  if (name != "Edit" && name != "Write" && name != "MultiEdit" && name != "NotebookEdit") return;
  if (!input.is_object()) return;
  const Json* field = json_member(input, "file_path");
  // notebook_path is looked at only when file_path is absent; a file_path that is not a string
  // ends the call.
  if (field == nullptr) field = json_member(input, "notebook_path");
  if (field == nullptr || !field->is_string()) return;
  auto rel = tool_path_in_folder(*tracker.work_dir, tracker.folder_as_given, field->get<std::string>());
  if (!rel) return;
  {
    std::lock_guard lock(tracker.mu);
    // Each insert checks and claims in one step under the lock, so two announcements of one call
    // cannot both go on. A new id for a file already touched stops at the path check.
    if (!tracker.seen_tools.insert(id).second) return;
    if (!tracker.first_touched.insert(*rel).second) return;
  }
  Record r;
  r.tool = id;
  r.kind = "edit";
  r.path = *rel;
  r.at = static_cast<std::uint64_t>(now_ms());
  fs::path file = *tracker.work_dir / *rel;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    r.existed = true;
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kCopyLimit) {
      if (auto data = read_file_limited(file, kCopyLimit)) {
        std::string digest = sha256_hex(*data);
        // Kept where the records are, through no link.
        if (auto blobs = open_swept_folder(blobs_folder(tracker.records_folder), true)) {
          struct stat kept;
          // The name is the content's hash, so an entry already there need not be written again.
          // The record names a copy only when one is there or the write took.
          if (::fstatat(blobs->fd(), digest.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 ||
              write_file_below(*blobs, digest, *data, 0600))
            r.copy = digest;
        }
      }
    }
  }
  append_records(tracker.records_folder, *tracker.work_dir, {r});
}

void take_baseline(TouchTracker& tracker) {
  if (!tracker.work_dir) return;
  FolderSnapshot snap = folder_snapshot(*tracker.work_dir);
  std::lock_guard lock(tracker.baseline_mu);
  tracker.baseline = std::move(snap);
}

void record_bash_changes_now(TouchTracker& tracker, const std::vector<std::string>& ids) {
  if (!tracker.work_dir) return;
  std::lock_guard lock(tracker.baseline_mu);
  FolderSnapshot now = folder_snapshot(*tracker.work_dir);
  if (tracker.baseline) {
    struct Change {
      std::string path;
      std::string change;
      bool existed;
    };
    std::vector<Change> changes;
    const FolderSnapshot& old = *tracker.baseline;
    for (const auto& [path, stamp] : now) {
      auto it = old.find(path);
      if (it == old.end()) changes.push_back({path, "added", false});
      else if (!(it->second == stamp)) changes.push_back({path, "modified", true});
    }
    for (const auto& [path, stamp] : old) {
      if (!now.contains(path)) changes.push_back({path, "deleted", true});
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
      if (a.path != b.path) return a.path < b.path;
      if (a.change != b.change) return a.change < b.change;
      return !a.existed && b.existed;
    });
    // The limit counts files, not records: 2000 changes with 3 ids make 6000 records. Sorting
    // first makes the cut keep the lowest paths.
    if (changes.size() > kBashChangeLimit) changes.resize(kBashChangeLimit);
    auto at = static_cast<std::uint64_t>(now_ms());
    std::vector<Record> records;
    for (const auto& c : changes) {
      // Shown as text, with the bytes of a name that is not UTF-8 escaped.
      const std::string shown = decode_utf8_lossy(c.path);
      std::optional<std::string> escaped;
      if (!is_valid_utf8(c.path)) escaped = escaped_path_text(c.path);
      for (const auto& id : ids)
        records.push_back(Record{id, "bash", shown, c.existed, std::nullopt, c.change, at, escaped});
    }
    append_records(tracker.records_folder, *tracker.work_dir, records);
  }
  // Done last, since `old` refers into the baseline. Without a baseline nothing is recorded, but
  // the next call has one.
  tracker.baseline = std::move(now);
}

void record_bash_changes(std::shared_ptr<TouchTracker> tracker, std::vector<std::string> ids) {
  if (!tracker || !tracker->work_dir) return;
  BlockingPool::shared().post([tracker = std::move(tracker), ids = std::move(ids)] {
    try {
      record_bash_changes_now(*tracker, ids);
    } catch (...) {
      // Silent by design: the records are a convenience for the screens.
    }
  });
}

}  // namespace ax::files
