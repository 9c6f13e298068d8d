// The runs record: which `claude` processes this start of the host has
// running, kept on disk so that the next start can end them when this one
// dies without stopping them.
//
// One file per host process, runs/<host pid>.json in the data folder:
//   {"host":{"pid":..,"pgid":..,"start":..},"runs":[{"pid":..,"pgid":..,"start":..,"session":".."},...]}
// written compact, whole, mode 0600, through one rename.
//
// The process-wide record is absent until `install_runs_record`; while it is
// absent every other operation does nothing. One lock guards it, held only
// for the change in memory: each change hands the new text to one writer job
// on the blocking pool, which writes the newest text it finds (changes that
// come while it writes are written in its next round), so a change never
// waits for a disk flush and the file always matches the record at some
// moment, at most a write behind.
//
// Use from the Claude Code runner:
//   after starting a `claude` child:  if (auto e = read_process_entry(pid)) add_run(*e, session_or_nullopt);
//   when its init message names the session:  set_run_session(pid, session_id);
//   once the child and every process of its run have ended:  drop_run(entry);
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/folder_below.hpp"
#include "procs/process_table.hpp"

namespace ax {

struct RunRec {
  std::int32_t pid = 0;
  std::int32_t pgid = 0;
  std::uint64_t start = 0;
  std::optional<std::string> session;  // Claude Code's session id, once known
  friend bool operator==(const RunRec&, const RunRec&) = default;
};

struct RunsFile {
  RunRec host;               // never carries a session
  std::vector<RunRec> runs;  // in the order they were added
  friend bool operator==(const RunsFile&, const RunsFile&) = default;
};

RunRec run_rec_of(const ProcessEntry& entry, std::optional<std::string> session = std::nullopt);

// The compact file text (no newline at the end).
std::string render_runs_file(const RunsFile& file);
// Keys in any order, unknown keys ignored; "host", "runs", "pid", "pgid" and
// "start" required, "session" a string, null or missing; numbers must fit.
// nullopt when any rule is broken: the file is unreadable as a whole.
std::optional<RunsFile> parse_runs_file(std::string_view text);

// <data_dir>/runs
std::filesystem::path runs_dir(const std::filesystem::path& data_dir);
// <data_dir>/runs/<pid>.json
std::filesystem::path runs_file_path(const std::filesystem::path& data_dir, std::int32_t pid);

// A runs file of the runs folder: its name, and what it holds, or nullopt
// when it was read whole and is unreadable as a whole (parse_runs_file).
struct FoundRunsFile {
  std::string name;
  std::optional<RunsFile> file;
};
// The runs folder as a sweep finds it: the folder, opened through no link,
// and its "*.json" files. A file whose read did not finish (a disk error,
// no descriptor left) is not listed: it is left as it is for the next start,
// said once in the log. None when the folder is missing, does not open or
// is a link (left alone, said once in the log). Blocks.
struct FoundRunsFolder {
  FolderBelow folder;
  std::vector<FoundRunsFile> files;
};
std::optional<FoundRunsFolder> read_runs_folder(const std::filesystem::path& data_dir);

// Makes the record present (not frozen) with this path and content. Does not
// write the file; the host writes it once itself before installing.
void install_runs_record(std::filesystem::path path, RunsFile file);

// Replaces any record of the same pid and appends this one; the file is
// written behind.
void add_run(const ProcessEntry& entry, std::optional<std::string> session);
// Removes every record of this pid; the file is written behind when one
// was removed.
void drop_runs_of_process(std::int32_t pid);
// Removes the records of this very process (same pid and start time), so a
// late removal never takes the record of a newer process with the same pid.
void drop_run(const ProcessEntry& entry);
// Sets the session of the first record of this pid whose session differs.
void set_run_session(std::int32_t pid, std::string_view session);

// From now on changes stay in memory; the file keeps what it holds, so a
// host killed during its stop still leaves every process it was ending.
void freeze_runs_record();
// Makes the record absent and deletes its file (frozen or not). Blocks
// until the file is gone: call it from the blocking pool.
void remove_runs_record();

// Blocks until every change made so far is on disk.
void wait_runs_record_written();

// The current content, nullopt while absent.
std::optional<RunsFile> current_runs_file();

}  // namespace ax
