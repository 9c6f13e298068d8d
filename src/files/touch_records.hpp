// The touched-file records: for each session folder, one JSON-lines file
// in the records folder (the data folder's "files") noting which tool use
// touched which file, whether it existed, the kept copy of its earlier
// content ("blobs/<sha256>") and the change a shell command made.
//
// Appends never fail towards the caller. A missing or damaged file reads
// as fewer records; a read that did not finish fails with "not_read"
// (common/state_file.hpp), so the history is never shown empty in its
// place.
//
// Thread safety: appends of the whole host are serialised by one lock and
// each writes its lines with one write; reads take no lock and skip a
// half-written last line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax::files {

namespace fs = std::filesystem;

struct Record {
  std::string tool;  // the tool-use id
  std::string kind;  // "edit" or "bash"
  std::string path;  // relative to the folder, "/"-separated
  bool existed = false;
  std::optional<std::string> copy;    // blob name: 64 lower-case hex digits
  std::optional<std::string> change;  // "added", "modified", "deleted"
  std::uint64_t at = 0;               // ms since the epoch
  // The path's escapedPath (files/paths.hpp) when its bytes are not UTF-8:
  // `path` then shows it with U+FFFD.
  std::optional<std::string> escaped;
  friend bool operator==(const Record&, const Record&) = default;
};

// A record line's members in their written order, also their places in the
// list form (common/json_record.hpp).
constexpr auto json_members(std::type_identity<Record>) {
  return std::tuple{json_field("tool", &Record::tool).required(),
                    json_field("kind", &Record::kind).required(),
                    json_field("path", &Record::path).required(),
                    json_field("existed", &Record::existed).required(),
                    json_field("copy", &Record::copy),
                    json_field("change", &Record::change).omit_when_empty(),
                    json_field("at", &Record::at),
                    json_field("escapedPath", &Record::escaped).omit_when_empty()};
}

// The bytes of the record's path: its escapedPath's, else `path`.
std::string record_path_bytes(const Record& r);

struct ToolRef {
  std::string id;
  std::string name;
  std::string path;
};

// <records folder>/<first 16 hex digits of sha256(folder text)>.jsonl
fs::path records_file(const fs::path& records_folder, const fs::path& folder);
// The folder of kept copies: <records folder>/blobs.
fs::path blobs_folder(const fs::path& records_folder);

// One compact line without its line feed:
// {"tool","kind","path","existed","copy"(or null),"change"(when set),"at",
// "escapedPath"(when set)}.
std::string record_line(const Record& r);
Result<Record> parse_record(std::string_view text);

// Folders 0700, file 0600; nothing for an empty list.
void append_records(const fs::path& records_folder, const fs::path& folder, const std::vector<Record>& records);
Result<std::vector<Record>> read_records(const fs::path& records_folder, const fs::path& folder);

// Records are kept for 90 days.
constexpr std::int64_t kFileHistoryKeepMs = 90LL * 24 * 60 * 60 * 1000;

// The clean-up of the history, once per start: every log line that is not
// a record of the last 90 days is dropped (a log left with none is
// deleted; one with nothing to drop is not written), then every kept copy
// that no remaining record names is deleted. The copies are all left when
// a log could not be read (its names are unknown), and a copy changed
// since the pass began is left for the record that will name it. Holds the
// appends' lock throughout; reports nothing. Blocks: run it on a thread of
// its own.
void prune_file_history(const fs::path& records_folder);

// A request's `tools` value: strings are ids, objects give id/name/path;
// anything else is skipped; a value that is not an array gives nothing.
std::vector<ToolRef> tool_list(const Json* value);

}  // namespace ax::files
