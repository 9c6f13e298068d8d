// Files of the data folder and other whole-file writes.
//
// Every state file is replaced in one rename, so a reader sees the old file
// or the new one and never half of either. The temporary file is created
// next to its target with O_CREAT|O_EXCL and its final mode from the start
// (never briefly readable by others), holds a random suffix so concurrent
// writers never share one, is flushed to disk before the rename, and is
// removed when any step fails: the old file is then left exactly as it was.
//
// Thread safety: free functions; concurrent writes of one path each succeed
// and the last rename wins. Callers that read, change and write a file hold
// their own lock around the three steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/folder_below.hpp"

namespace ax {

namespace fs = std::filesystem;

// The data folder of this process, which the host names at its start.
// Below it, the writes and reads here (atomic_write, write_file_atomically,
// read_file, read_file_limited) open every folder between it and the file
// without following a link: a link put in place of one of its subfolders
// (while the host was stopped, say) is refused with "<path> is a link:
// Pelorcast writes nothing through a link in its data folder." (code
// "write_failed" for a write, "linked" for a read), never written or read
// through. The data folder itself is opened as it is named, and so is the
// file's own name (a write replaces a link of that name, as everywhere).
void set_data_folder(const fs::path& dir);
// The folder set_data_folder named (absolute, lexically clean); none before.
std::optional<fs::path> named_data_folder();

// The core: writes `bytes` to `path` through its temporary file (below),
// created with `mode`. The folder must exist.
// Error code "write_failed" with "Could not write <path>: <reason>".
Status atomic_write(const fs::path& path, std::string_view bytes, unsigned mode);

// The temporary file of one atomic write of `path`: ".<name>.<pid>.<random>.tmp"
// in the same folder. The leading "." keeps it out of every lookup by a
// name's beginning, and the writer's process id lets a later start remove
// what a killed writer left (see remove_dead_writers_temp_files).
fs::path atomic_temp_path(const fs::path& path);

// Removes the temporary files that writers killed half-way left under
// `dir` (down to `max_depth` folder levels, links not followed), known by
// their name forms: ".<name>.<pid>.<random>.tmp", the earlier
// "<name>.<pid>.<random>.tmp" and "<stem>.tmp<pid>", which the relay
// library's state files were once written through.
// A file whose writer still runs is kept; one of this process is removed
// only when it was last changed before `own_before` (a start-up sweep passes
// the moment it began, so a file it is writing itself is never touched).
// Gives the number removed; never fails.
std::size_t remove_dead_writers_temp_files(const fs::path& dir, int max_depth, fs::file_time_type own_before);

// State files: creates missing folders (0700), writes with mode 0600.
Status write_file_atomically(const fs::path& path, std::string_view bytes);

// Rewrites a file that belongs to someone else's program (a transcript) in
// place of the old one, keeping the old file's mode; the temporary file is
// hidden: ".<name>.vq-carry-<pid>.<random>".
Status rewrite_file_keep_mode(const fs::path& path, std::string_view bytes);
// The same with the new bytes made as they are written: `make` hands them
// to `put` a piece at a time (false once a write failed), so a file made
// from another holds neither whole. A failure `make` gives, or a write's,
// leaves the file as it was (the temporary file removed); the write's
// error is "write_failed" as above.
using PutBytes = std::function<bool(std::string_view)>;
Status rewrite_file_keep_mode_with(const fs::path& path, const std::function<Status(const PutBytes& put)>& make);

// Login-service definitions: folders created as needed (0700 for new ones),
// file written with the given mode.
Status write_service_definition(const fs::path& path, std::string_view bytes, unsigned mode);

// The one lock of a state file within this process, held by every caller
// around reading, changing and writing the file back, so two overlapping
// changes never lose either. Paths are compared after making them absolute
// and lexically normal. Blocks: take it only off the io_context threads
// (inside run_blocking) and never while holding another file's lock.
std::unique_lock<std::mutex> lock_state_file(const fs::path& path);

// A state file that is there but does not read is moved out of the way
// before a change replaces it, so what it held is never wiped by the next
// save: "<stem>.unreadable-<ms since 1970><extension>" in the same folder
// (trust.json -> trust.unreadable-1767225600000.json; never over one set
// aside before: the next millisecond's name then). Gives the new path,
// or "write_failed" with the reason when the rename failed (the file is
// then left where it was, and nothing may replace it).
Result<fs::path> move_unreadable_aside(const fs::path& path);

// Removes `path` and all it holds, as fs::remove_all does (a link named
// `path` is removed, not followed). Below the data folder (set_data_folder)
// nothing is removed when a folder on the way to `path` is a link: code
// "linked" with the sentence the writes give. A failed removal is
// "write_failed" ("Could not remove <path>: <reason>").
Status remove_all_below(const fs::path& path);

// Removes the file (or empty folder) `path`, as fs::remove does: a link
// named `path` is removed, not followed, and a missing one is no failure.
// Below the data folder the folders on the way are opened without following
// a link: a link among them removes nothing ("linked", as above).
Status remove_below(const fs::path& path);

// Opens the folder `dir` to list, remove or append in it: below the data
// folder every folder from the data folder to it is opened without following
// a link (errors as open_folder_below's, "linked" for a link on the way),
// elsewhere it is opened as named. `create` makes the missing ones (0700).
Result<FolderBelow> open_data_subfolder(const fs::path& dir, bool create);
// The same for a sweep, a prune or an append, which never stops on it: a
// link on the way is left alone, said once in the log with its sentence
// ("<path> is a link: Pelorcast writes nothing through a link in its data
// folder."), and a folder that does not open is nothing to sweep (nullopt
// for both, as for a missing one).
std::optional<FolderBelow> open_swept_folder(const fs::path& dir, bool create = false);

// Creates the folder and its missing parents with mode 0700. An existing
// folder keeps its mode. Fails ("write_failed", "Could not create <path>:
// <reason>") when one cannot be made, also when something that is not a
// folder (a file, a link to nothing) stands where it should be.
Status make_private_dirs(const fs::path& dir);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes;
// false when a write fails (EPIPE for a reader that has gone, ...).
bool write_all_to_fd(int fd, std::string_view bytes);

// Whole-file read. Code "not_found" when the file does not exist, "linked"
// for a link on the way below the data folder (above), else "read_failed"
// with the operating system's reason.
Result<std::string> read_file(const fs::path& path);
// As read_file, refusing files larger than `max_bytes` ("too_large").
Result<std::string> read_file_limited(const fs::path& path, std::uint64_t max_bytes);
// Whether `why`, read_file's failure for `path`, is a read that did not
// finish on a file that is there (a disk error, no descriptor left, a link
// on the way, more than the limit), which says nothing about what the file
// holds: it is to be left as it is. A folder, pipe or device in its place,
// and a missing file, are not.
bool read_did_not_finish(const fs::path& path, const Error& why);

struct ModifiedTime {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  friend bool operator==(const ModifiedTime&, const ModifiedTime&) = default;
};
// Follows links; nullopt when the file's status cannot be read.
std::optional<ModifiedTime> modified_time(const fs::path& path);

// Lexical clean-up without touching the file system: "." and empty
// components dropped, ".." removes the component before it (never above
// the root: "/.." is "/"), joined with single "/". An absolute path stays
// absolute; a relative one that cleans to nothing gives "".
std::string normalize_path(std::string_view path);
// Whether a path a screen or peer sent can name something on disk: it
// holds no NUL byte. No name holds one, and a system call would take the
// path as cut there (a folder "/tmp/a\0/b" read as "/tmp/a"): every route
// that takes a path checks it here and answers it as a path that is not
// there.
bool can_name_a_file(std::string_view path);
// "Could not write <path>: <reason>" when `outcome` failed, else nullopt.
std::optional<std::string> write_failure_text(const Status& outcome, std::string_view path);

}  // namespace ax
