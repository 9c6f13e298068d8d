// Noting which files of a session folder Claude Code's tools change, for
// the runner to call while a turn runs:
//
// - `record_edit_touch` for every "Edit", "Write", "MultiEdit" and
//   "NotebookEdit" tool call, as soon as the call is announced (before the
//   tool runs) and again when the complete message arrives: the first time
//   a file is named in this running session, a copy of its content (up to
//   5 MiB) is kept as a blob named by its SHA-256 and an "edit" record
//   points to it; later calls for the same id or file change nothing.
// - `take_baseline` when a turn starts ("init"): a snapshot of the folder.
// - `record_bash_changes` with the ids of the "Bash" calls whose results
//   arrived in one user message: the folder is compared with the last
//   snapshot and each added, modified or deleted file (the first 2000 by
//   path) gets a "bash" record per id. Files are compared by the bytes
//   of their names: one whose name is not UTF-8 is recorded with its
//   escapedPath.
//
// The runner builds one TouchTracker per running session (make_touch_tracker)
// and keeps the "Bash" ids it is waiting for in `pending_bash`.
//
// Every failure is silent: fewer records or a record without a copy.
//
// Thread safety: a tracker is shared by the runner's reader task and the
// blocking pool. `mu` guards the id and path sets (held only for their
// updates); `baseline_mu` guards the snapshot and is held for a whole
// comparison, so the comparisons of one session run one after the other.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "files/folder_walk.hpp"

namespace ax::files {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kCopyLimit = 5'242'880;
inline constexpr std::size_t kBashChangeLimit = 2'000;

struct TouchTracker {
  fs::path records_folder;          // the data folder's "files"
  std::optional<fs::path> work_dir;  // canonical; none when not a folder here
  fs::path folder_as_given;

  std::mutex mu;
  std::set<std::string> seen_tools;
  std::set<std::string> first_touched;
  std::set<std::string> pending_bash;

  std::mutex baseline_mu;
  std::optional<FolderSnapshot> baseline;
};

// `folder` as the session gives it; the work dir is its canonical form when
// that is an existing folder.
std::shared_ptr<TouchTracker> make_touch_tracker(const fs::path& records_folder, const fs::path& folder);

// Runs on the caller's thread (the file is read and the blob written here).
void record_edit_touch(TouchTracker& tracker, const std::string& tool_use_id, const std::string& tool_name,
                       const Json& input);

// Takes a snapshot and stores it as the baseline. Blocks.
void take_baseline(TouchTracker& tracker);

// The comparison in place. Blocks.
void record_bash_changes_now(TouchTracker& tracker, const std::vector<std::string>& ids);
// The comparison as one job on the blocking pool; returns at once.
void record_bash_changes(std::shared_ptr<TouchTracker> tracker, std::vector<std::string> ids);

}  // namespace ax::files
