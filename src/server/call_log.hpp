// Reading the log of sessions' calls to connections, `connections/calls.json`
// in the data folder, at start. The team connections code writes the file
// (every field of every record) and takes the result over as its call log.
//
// Both records read from an object (known keys set their field, other keys
// are skipped; the file's reader refuses a key twice) or from an array of
// the fields in order (shorter leaves defaults, longer is an error), through
// one member list per record (common/json_record.hpp). Any read error
// anywhere makes the whole file read as the default `Local`.
//
// Thread safety: plain values and free functions. `read_call_log` reads
// the file: call it from the blocking pool or at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

struct Call {
  std::int64_t at = 0;
  std::string conn;
  std::string conn_name;
  std::string tool;
  std::string session;
  std::optional<std::string> title;
  std::string decision;
  std::string owner;
  std::string kind;
  friend bool operator==(const Call&, const Call&) = default;
};

// The whole file.
struct Local {
  std::vector<std::pair<std::string, Call>> queue;
  std::vector<Call> personal;
  std::optional<std::vector<std::string>> teams;
  friend bool operator==(const Local&, const Local&) = default;
};

// Errors have code "bad_call_log". `queue` holds [id, call] pairs.
Result<Call> parse_call(const Json& value);
Result<Local> parse_local_calls(const Json& value);

// "queue" 0, "personal" 1, "teams" 2, any other key 3.
int classify_call_log_key(std::string_view key);

// `data_dir/connections/calls.json`.
std::filesystem::path call_log_path(const std::filesystem::path& data_dir);
// `data_dir/connections/calls.kept.json`: the log as a run last held it
// while calls.json did not read, in the same form, joined to calls.json
// once it reads (team_conns/team_state.hpp; common/state_file.hpp
// KeptFile).
std::filesystem::path kept_call_log_path(const std::filesystem::path& data_dir);

// The file read by the rules above, telling absence from damage: a
// missing file is the default Local with no problem; a file that cannot
// be read, is not JSON or not of the shape above gives the default Local
// and `problem` (a short reason; never the file's content). A read that
// did not finish is no damage: `left`, and `problem` is the sentence
// "Could not read <path>: <reason> (it is left as it is)." (logged once,
// common/state_file.hpp).
struct CallLogRead {
  Local local;
  std::optional<std::string> problem;
  bool left = false;  // the read did not finish: no damage, the file stays as it is
  bool found = false;  // the file was there
};
CallLogRead read_call_log(const std::filesystem::path& data_dir);
// The same for the log's file at `path` (calls.json or calls.kept.json).
CallLogRead read_call_log_file(const std::filesystem::path& path);
// The log a file's text holds, or why it holds none (the short reason).
Result<Local> call_log_from_text(std::string_view text);

// One call as the file and the team service take it: all nine keys in
// their written order.
Json call_json(const Call& call);

// The compact JSON the file holds: {"queue":[[team, call]...],
// "personal":[call...], "teams":[...] or null}, every call with all nine
// keys in their written order.
std::string call_log_text(const Local& local);

}  // namespace ax
