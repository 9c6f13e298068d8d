/*
 * Keeps the host's list of runs in memory and mirrors it to a JSON file from the blocking pool. A
 * change edits g_record under g_lock, renders the whole text and leaves it in g_writer, where one
 * background job picks it up; callers that need the disk to have caught up wait on g_written. The
 * record must be installed before runs are added, as changes without one do nothing. Reading the
 * folder of such files is separate and uses none of this state.
 */
#include "procs/runs_record.hpp"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/blocking.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/state_file.hpp"

namespace ax {

namespace {

struct RunsRecord {
  std::filesystem::path path;
  RunsFile file;
  // Once set, changes still reach the record in memory but no longer ask for a write.
  bool frozen = false;
};

// What the file should hold: the text of the record, or nothing once the
// record is removed. `wanted` counts the changes, `written` the one on disk.
struct FileWriter {
  std::filesystem::path path;
  std::optional<std::string> text;
  std::uint64_t wanted = 0, written = 0;
  // True from the posting of a job until it finds nothing left to write, so that no second job is
  // posted meanwhile.
  bool running = false;
};

std::mutex g_lock;
std::condition_variable g_written;
std::optional<RunsRecord> g_record;  // guarded by g_lock
// Kept apart from g_record so that a removal can still be carried out after the record itself is
// reset.
FileWriter g_writer;                 // guarded by g_lock

// One job at a time on the blocking pool writes the newest wanted text; a
// change made while it writes is written by the same job's next round. The
// lock is never held across the write.
void write_wanted_files() {
  std::unique_lock lock(g_lock);
  while (g_writer.written < g_writer.wanted) {
    // Number and text are taken under the same lock and so belong together. If round 5 is being
    // written while changes 6 and 7 arrive, `written` becomes 5, the loop goes on with the text of
    // 7, and 6 never reaches the disk.
    std::uint64_t round = g_writer.wanted;
    std::filesystem::path path = g_writer.path;
    std::optional<std::string> text = g_writer.text;
    lock.unlock();
    std::error_code ec;
    if (!text) {
      (void)remove_below(path);
    } else if (std::filesystem::is_directory(path.parent_path(), ec)) {  // never re-created here
      (void)atomic_write(path, *text, 0600);  // the next change writes again
    }
    lock.lock();
    // Advances after a failed write as well; otherwise the loop would not end and the waiters
    // would hang.
    g_writer.written = round;
  }
  // Cleared under the same lock as the loop's last test: a change is either seen by that test or
  // finds `running` false and posts a new job.
  g_writer.running = false;
  g_written.notify_all();
}

// Called with g_lock held.
void want_file_locked(const std::filesystem::path& path, std::optional<std::string> text) {
  g_writer.path = path;
  g_writer.text = std::move(text);
  ++g_writer.wanted;
  if (g_writer.running) return;
  g_writer.running = true;
  BlockingPool::shared().post(write_wanted_files);
}

// Called with g_lock held.
void write_locked(const RunsRecord& rec) {
  if (rec.frozen) return;
  want_file_locked(rec.path, render_runs_file(rec.file));
}

Json run_rec_json(const RunRec& r) {
  Json j = Json::object();
  j["pid"] = r.pid;
  j["pgid"] = r.pgid;
  j["start"] = r.start;
  if (r.session) j["session"] = *r.session;
  return j;
}

// An object by member name, or a list of the values in the order pid,
// pgid, start, session (the session may be left off).
std::optional<RunRec> read_run_rec(const Json& j) {
  // Pointers that stay null mean a missing value. [12, 12, 900] gives pid 12, group 12 and start
  // 900, while a list of 2 or 5 values sets none and is refused.
  const Json *pid = nullptr, *pgid = nullptr, *start = nullptr, *session = nullptr;
  if (j.is_object()) {
    pid = json_member(j, "pid");
    pgid = json_member(j, "pgid");
    start = json_member(j, "start");
    session = json_member(j, "session");
  } else if (j.is_array() && j.size() >= 3 && j.size() <= 4) {
    pid = &j[0];
    pgid = &j[1];
    start = &j[2];
    if (j.size() == 4) session = &j[3];
  }
  if (!pid || !pgid || !start) return std::nullopt;
  auto p = json_i64(*pid);
  auto g = json_i64(*pgid);
  auto s = json_u64(*start);
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // Checked before the casts below, so a pid of 2147483648 is refused rather than turned into a
  // negative one.
  if (!p || !g || !s || *p < lo || *p > hi || *g < lo || *g > hi) return std::nullopt;
  RunRec r{static_cast<std::int32_t>(*p), static_cast<std::int32_t>(*g), *s, std::nullopt};
  // A null session counts as none, but one that is neither null nor text makes the whole entry
  // invalid.
  if (session && !session->is_null()) {
    auto text = json_string(*session);
    if (!text) return std::nullopt;
    r.session = std::move(*text);
  }
  return r;
}

}  // namespace

RunRec run_rec_of(const ProcessEntry& entry, std::optional<std::string> session) {
  return RunRec{entry.pid, entry.pgid, entry.start_time, std::move(session)};
}

std::string render_runs_file(const RunsFile& file) {
  Json j = Json::object();
  RunRec host = file.host;
  // The host entry carries no session in either direction; parse_runs_file clears it as well.
  host.session.reset();
  j["host"] = run_rec_json(host);
  Json runs = Json::array();
  for (const auto& r : file.runs) runs.push_back(run_rec_json(r));
  j["runs"] = std::move(runs);
  return dump_compact(j);
}

// All or nothing: a single bad run discards the file's whole content, so a caller never gets a
// partial list.
std::optional<RunsFile> parse_runs_file(std::string_view text) {
  auto parsed = parse_strict(text, {.root = JsonRoot::object});
  if (!parsed) return std::nullopt;
  const Json* host = json_member(*parsed, "host");
  const Json* runs = json_member(*parsed, "runs");
  if (!host || !runs || !runs->is_array()) return std::nullopt;
  RunsFile out;
  auto h = read_run_rec(*host);
  if (!h) return std::nullopt;
  out.host = std::move(*h);
  out.host.session.reset();
  for (const auto& item : *runs) {
    auto r = read_run_rec(item);
    if (!r) return std::nullopt;
    out.runs.push_back(std::move(*r));
  }
  return out;
}

std::filesystem::path runs_dir(const std::filesystem::path& data_dir) { return data_dir / "runs"; }

std::filesystem::path runs_file_path(const std::filesystem::path& data_dir, std::int32_t pid) {
  return runs_dir(data_dir) / (std::to_string(pid) + ".json");
}

std::optional<FoundRunsFolder> read_runs_folder(const std::filesystem::path& data_dir) {
  auto folder = open_swept_folder(runs_dir(data_dir));
  if (!folder) return std::nullopt;
  FoundRunsFolder out{std::move(*folder), {}};
  for (const EntryBelow& entry : entries_below(out.folder)) {
    if (entry.type != std::filesystem::file_type::regular || std::filesystem::path(entry.name).extension() != ".json")
      continue;
    auto text = read_file_below(out.folder, entry.name, 16 << 20);
    if (!text) {
      // A file can vanish between the listing and this read; that is passed over without a report.
      if (text.error().code != "not_found") (void)state_file_not_read(out.folder.path() / entry.name, text.error());
      continue;
    }
    // A file that was read but does not parse stays in the list with nullopt, unlike one that
    // could not be read.
    out.files.push_back(FoundRunsFile{entry.name, parse_runs_file(*text)});
  }
  return out;
}

// Writes nothing by itself; the file follows with the first change. An earlier record is replaced,
// and its frozen state with it.
void install_runs_record(std::filesystem::path path, RunsFile file) {
  std::lock_guard lock(g_lock);
  g_record = RunsRecord{std::move(path), std::move(file), false};
}

void add_run(const ProcessEntry& entry, std::optional<std::string> session) {
  std::lock_guard lock(g_lock);
  if (!g_record) return;
  auto& runs = g_record->file.runs;
  // A pid names one live process at a time, so an older run under the same pid is out of date and
  // gives way.
  std::erase_if(runs, [&](const RunRec& r) { return r.pid == entry.pid; });
  runs.push_back(run_rec_of(entry, std::move(session)));
  write_locked(*g_record);
}

void drop_runs_of_process(std::int32_t pid) {
  std::lock_guard lock(g_lock);
  if (!g_record) return;
  if (std::erase_if(g_record->file.runs, [&](const RunRec& r) { return r.pid == pid; }) > 0) write_locked(*g_record);
}

// The start must match too: a late call for an ended process leaves a newer run alone that has
// been given the same pid.
void drop_run(const ProcessEntry& entry) {
  std::lock_guard lock(g_lock);
  if (!g_record) return;
  auto same = [&](const RunRec& r) { return r.pid == entry.pid && r.start == entry.start_time; };
  if (std::erase_if(g_record->file.runs, same) > 0) write_locked(*g_record);
}

void set_run_session(std::int32_t pid, std::string_view session) {
  std::lock_guard lock(g_lock);
  if (!g_record) return;
  for (auto& r : g_record->file.runs) {
    // A run without a session differs from any text, even an empty one. An unchanged session
    // causes no write.
    if (r.pid == pid && r.session != session) {
      r.session = std::string(session);
      write_locked(*g_record);
      return;
    }
  }
}

void freeze_runs_record() {
  std::lock_guard lock(g_lock);
  if (g_record) g_record->frozen = true;
}

// Goes past `frozen`, as it asks for the removal directly. The record is reset before the wait
// lets go of the lock, so an add_run arriving meanwhile finds none and cannot bring the file back.
void remove_runs_record() {
  std::unique_lock lock(g_lock);
  if (!g_record) return;
  want_file_locked(g_record->path, std::nullopt);
  g_record.reset();
  std::uint64_t wanted = g_writer.wanted;
  g_written.wait(lock, [&] { return g_writer.written >= wanted; });
}

void wait_runs_record_written() {
  std::unique_lock lock(g_lock);
  std::uint64_t wanted = g_writer.wanted;
  // The number is fixed before waiting, so changes made later do not move the goal; with nothing
  // outstanding this returns at once.
  g_written.wait(lock, [&] { return g_writer.written >= wanted; });
}

// Hands out a copy, which may be ahead of the file while a write is pending or the record is
// frozen.
std::optional<RunsFile> current_runs_file() {
  std::lock_guard lock(g_lock);
  if (!g_record) return std::nullopt;
  return g_record->file;
}

}  // namespace ax
