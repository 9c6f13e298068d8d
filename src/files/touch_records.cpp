/*
 * Keeps touch records as JSON lines in one log per session folder, and prunes old records together
 * with the copies they name. append_records and prune_file_history share one process-wide lock,
 * because pruning reads a log and then writes it back, and a line appended in between would be
 * lost. Reading and pruning both parse with parse_record, so a line that pruning keeps is one that
 * read_records can return.
 */
#include "files/touch_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/folder_below.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
std::mutex& records_lock() {
  static std::mutex mu;
  return mu;
}

// The lines of a records file: split at line feeds, each without a
// carriage return at its end; a final line feed starts no further line.
std::vector<std::string_view> record_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// The name depends on the folder's exact text: /w and /w/ hash differently, so appends and reads
// must pass the same spelling.
fs::path records_file(const fs::path& records_folder, const fs::path& folder) {
  return records_folder / (sha256_hex(path_text(folder)).substr(0, 16) + ".jsonl");
}

fs::path blobs_folder(const fs::path& records_folder) { return records_folder / "blobs"; }

std::string record_path_bytes(const Record& r) {
  if (!r.escaped) return r.path;
  // An escape that does not decode falls back to the shown path, so the caller still gets a name.
  return escaped_path_bytes(*r.escaped).value_or(r.path);
}

std::string record_line(const Record& r) { return dump_compact(write_json_record(r)); }

Result<Record> parse_record(std::string_view text) {
  auto parsed = parse_strict(text, StrictJsonOptions{JsonRoot::object_or_array});
  if (!parsed) return std::unexpected(parsed.error());
  auto record = read_json_record<Record>(*parsed, true);
  if (!record) return fail("bad_record", "That is not a touched-file record.");
  return std::move(*record);
}

void append_records(const fs::path& records_folder, const fs::path& folder, const std::vector<Record>& records) {
  if (records.empty()) return;
  std::string buffer;
  // The text is built before the lock is taken, which keeps the lock to the file work alone.
  for (const auto& r : records) buffer += record_line(r), buffer += '\n';
  std::lock_guard lock(records_lock());
  auto kept_in = open_swept_folder(records_folder, true);
  if (!kept_in) return;
  const std::string name = records_file(records_folder, folder).filename().string();
  // Opening relative to the folder's descriptor keeps the log in the folder just opened, even if
  // its path is renamed meanwhile. O_NOFOLLOW makes the open fail when the log's name is a
  // symbolic link, and the records are then dropped silently.
  int fd = ::openat(kept_in->fd(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)write_all_to_fd(fd, buffer);
  ::close(fd);
}

Result<std::vector<Record>> read_records(const fs::path& records_folder, const fs::path& folder) {
  std::vector<Record> out;
  auto read = read_state_file_text(records_file(records_folder, folder));
  if (!read) return std::unexpected(read.error());
  // One invalid byte makes the whole log read as empty, whereas a line that merely fails to parse
  // costs only itself.
  if (!*read || !is_valid_utf8(**read)) return out;
  for (std::string_view line : record_file_lines(**read)) {
    if (line.empty()) continue;
    if (auto r = parse_record(line)) out.push_back(std::move(*r));
  }
  return out;
}

void prune_file_history(const fs::path& records_folder) {
  // Taken before waiting for the lock, so copies saved during the wait also count as new.
  const auto began = std::chrono::system_clock::now();
  std::lock_guard lock(records_lock());
  auto records = open_swept_folder(records_folder);
  if (!records) return;
  const std::int64_t cutoff = now_ms() - kFileHistoryKeepMs;
  std::set<std::string> in_use;
  // Once false, no copy is deleted in this pass, though the remaining logs are still pruned.
  bool every_log_read = true;
  for (const EntryBelow& log : entries_below(*records)) {
    if (fs::path(log.name).extension() != ".jsonl") continue;
    auto text = read_file_below(*records, log.name, UINT64_MAX);
    if (!text || !is_valid_utf8(*text)) {
      every_log_read = false;
      continue;
    }
    std::string kept;
    bool dropped = false;
    for (std::string_view line : record_file_lines(*text)) {
      auto r = parse_record(line);
      // An empty line does not parse, so it too counts as dropped and causes a rewrite. A record
      // exactly at the cutoff is kept.
      if (!r || static_cast<std::int64_t>(r->at) < cutoff) {
        dropped = true;
        continue;
      }
      // Filled from kept records only, across all logs: a copy stays while at least one of them
      // names it, even if older records naming it are gone.
      if (r->copy) in_use.insert(*r->copy);
      kept.append(line).push_back('\n');
    }
    // Tested before `dropped`, so a log that was empty from the start is deleted too.
    if (kept.empty()) {
      (void)remove_entry_below(*records, log.name);
    } else if (dropped) {
      (void)write_file_below(*records, log.name, kept, 0600);
    }
  }
  // The copies named only by a log that could not be read must stay, and
  // a copy saved since the pass began belongs to a record not appended yet.
  if (!every_log_read) return;
  auto blobs = open_swept_folder(blobs_folder(records_folder));
  if (!blobs) return;
  for (const EntryBelow& blob : entries_below(*blobs)) {
    if (in_use.contains(decode_utf8_lossy(blob.name)) || blob.modified >= began) continue;
    (void)remove_entry_below(*blobs, blob.name);
  }
}

// ["t1", {"id": "t2", "path": "a.txt"}, 5] gives t1 with an empty name and path, and t2 with its
// path; the number is skipped.
std::vector<ToolRef> tool_list(const Json* value) {
  std::vector<ToolRef> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) {
      out.push_back(ToolRef{item.get<std::string>(), {}, {}});
    } else if (item.is_object()) {
      auto id = json_string(item.value("id", Json()));
      // An object without a usable id is skipped whole, while a missing or non-string name or path
      // just stays empty.
      if (!id) continue;
      ToolRef t{*id, {}, {}};
      if (auto n = json_member(item, "name"); n && n->is_string()) t.name = n->get<std::string>();
      if (auto p = json_member(item, "path"); p && p->is_string()) t.path = p->get<std::string>();
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace ax::files
