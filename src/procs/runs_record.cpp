#include "procs/runs_record.hpp"

#include <limits>
#include <mutex>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"

namespace ax {

namespace {

struct RunsRecord {
  std::filesystem::path path;
  RunsFile file;
  bool frozen = false;
};

std::mutex g_lock;
std::optional<RunsRecord> g_record;  // guarded by g_lock

Json run_rec_json(const RunRec& r) {
  Json j = Json::object();
  j["pid"] = r.pid;
  j["pgid"] = r.pgid;
  j["start"] = r.start;
  if (r.session) j["session"] = *r.session;
  return j;
}

std::optional<RunRec> read_run_rec(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const Json* pid = json_member(j, "pid");
  const Json* pgid = json_member(j, "pgid");
  const Json* start = json_member(j, "start");
  if (!pid || !pgid || !start) return std::nullopt;
  auto p = json_i64(*pid);
  auto g = json_i64(*pgid);
  auto s = json_u64(*start);
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (!p || !g || !s || *p < lo || *p > hi || *g < lo || *g > hi) return std::nullopt;
  RunRec r{static_cast<std::int32_t>(*p), static_cast<std::int32_t>(*g), *s, std::nullopt};
  if (const Json* session = json_member(j, "session"); session && !session->is_null()) {
    auto text = json_string(*session);
    if (!text) return std::nullopt;
    r.session = std::move(*text);
  }
  return r;
}

// Called with g_lock held.
void write_locked(const RunsRecord& rec) {
  if (rec.frozen) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(rec.path.parent_path(), ec)) return;  // never re-created here
  (void)atomic_write(rec.path, render_runs_file(rec.file), 0600);  // the next change writes again
}

}  // namespace

RunRec run_rec_of(const ProcessEntry& entry, std::optional<std::string> session) {
  return RunRec{entry.pid, entry.pgid, entry.start_time, std::move(session)};
}

std::string render_runs_file(const RunsFile& file) {
  Json j = Json::object();
  RunRec host = file.host;
  host.session.reset();
  j["host"] = run_rec_json(host);
  Json runs = Json::array();
  for (const auto& r : file.runs) runs.push_back(run_rec_json(r));
  j["runs"] = std::move(runs);
  return dump_compact(j);
}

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

void install_runs_record(std::filesystem::path path, RunsFile file) {
  std::lock_guard lock(g_lock);
  g_record = RunsRecord{std::move(path), std::move(file), false};
}

void add_run(const ProcessEntry& entry, std::optional<std::string> session) {
  std::lock_guard lock(g_lock);
  if (!g_record) return;
  auto& runs = g_record->file.runs;
  std::erase_if(runs, [&](const RunRec& r) { return r.pid == entry.pid; });
  runs.push_back(run_rec_of(entry, std::move(session)));
  write_locked(*g_record);
}

void drop_runs_of_process(std::int32_t pid) {
  std::lock_guard lock(g_lock);
  if (!g_record) return;
  if (std::erase_if(g_record->file.runs, [&](const RunRec& r) { return r.pid == pid; }) > 0) write_locked(*g_record);
}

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

void remove_runs_record() {
  std::lock_guard lock(g_lock);
  if (!g_record) return;
  std::error_code ec;
  std::filesystem::remove(g_record->path, ec);
  g_record.reset();
}

std::optional<RunsFile> current_runs_file() {
  std::lock_guard lock(g_lock);
  if (!g_record) return std::nullopt;
  return g_record->file;
}

}  // namespace ax
