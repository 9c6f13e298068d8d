// The MCP servers whose headers use secrets, kept in
// `mcp-secret-servers.json` in the data folder ({"servers":[record, ...]})
// instead of in Claude Code's configuration. A record holds `name`,
// `account` (the model profile it was added for), `scope` ("user" or
// "local"), `folder` (for "local"), `transport`, `url`, `headers` (plain),
// `secretHeaders` (with placeholders) and `at`.
//
// A session run gets each record that applies to its profile and folder as
// an entry whose `headersHelper` asks the running host, through this
// program's `mcp-headers` command, for the filled-in headers.
//
// Thread safety: reads the file whole at every call; call from a blocking
// thread. Changes go through `change_secret_servers`, which holds the
// file's lock across the read, the change and the write, so changes made at
// once never lose one another.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/helper_program.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace ax {

std::filesystem::path secret_servers_file_path(const std::filesystem::path& data_dir);

// The records as read; an empty list when the file is missing, damaged
// (common/state_file.hpp: noted, set aside before a change), or has no
// `servers` array. "not_read" when the read did not finish: no run is
// given none in place of the person's servers.
Result<std::vector<Json>> read_secret_mcp_servers(const std::filesystem::path& data_dir);

// For a screen: the records as read or, while the file does not read, what
// this process last read (or wrote) whole of it with the read's sentence.
struct ShownSecretServers {
  std::vector<Json> records;
  std::optional<std::string> not_read;
};
ShownSecretServers show_secret_mcp_servers(const std::filesystem::path& data_dir);

// Writes {"servers":[...]} compact through write_file_atomically (the data
// folder made 0700 when missing); the error is the file system's.
Status write_secret_servers(const std::filesystem::path& data_dir, const std::vector<Json>& records);

// Reads the records, lets `fn` change them and writes them back when it
// returns true, all under the file's lock (lock_state_file). A file whose
// read did not finish refuses ("not_read", `fn` not run).
Status change_secret_servers(const std::filesystem::path& data_dir,
                             const std::function<bool(std::vector<Json>&)>& fn);

// A record's key: the model profile it was added for, its name, its scope
// and, for scope "local", its folder.
struct SecretServerKey {
  std::string account;
  std::string name;
  std::string scope;
  std::optional<std::string> folder;
};
// The same account, name and scope; for a scope other than "user" also the
// same folder (a record without a text folder matches a key without one).
bool secret_server_matches_key(const Json& record, const SecretServerKey& key);
// The records that do not match, in order.
std::vector<Json> remove_matching_secret_servers(const std::vector<Json>& records, const SecretServerKey& key);

// A header value shown without its secret part: "Bearer ••••••" for a
// value that starts with Bearer, Basic, Token, Digest or Bot (any case) and
// white space, the word as written; "••••••" otherwise.
std::string mask_header_value(std::string_view value);
// [{"name", "value": masked}] for each member of a record's plain headers.
Json secret_server_header_display(const Json& headers);

// Whether the record belongs to a run of that model profile (its name) in
// that folder: the same `account`, and scope "user", or scope "local" with
// a `folder` that is the run's folder or one of its parents.
bool secret_server_applies(const Json& record, std::string_view profile, std::string_view folder);

struct SecretServerRun {
  std::string profile;  // the run's model profile name
  std::string folder;   // the session's folder
  std::filesystem::path data_dir;
  std::string run_reference;  // the run's reference (sessions/run_mcp.hpp), never its token
  std::string program = helper_program_path();
};

// (name, entry) for each record that applies, in file order:
// {"type":<transport>,"url":<url>,"headersHelper":"<program> mcp-headers
// <data folder> --secrets <run reference> <name>", "headers":{...} when there
// are plain headers}, the four values quoted for a POSIX shell.
std::vector<std::pair<std::string, Json>> secret_server_session_entries(const std::vector<Json>& records,
                                                                        const SecretServerRun& run);

// The secret names the record's `secretHeaders` ask for, each once, in
// the order first met; a value with a malformed placeholder adds none.
std::vector<std::string> secret_names_in_server_headers(const Json& record);

// A secret value the run holds, with the domains it may be sent to.
struct RunSecretValue {
  std::string name;
  std::string value;
  std::vector<std::string> domains;
};
struct SecretServerHeaders {
  Json headers = Json::object();
  std::vector<std::string> missing;  // one sentence per header left out
};
// The filled `secretHeaders` of the first record named `server_name` that
// applies to the run's profile and folder, with only the values whose
// domains admit the server's host, and none for a server reached over
// plain http to another computer; "unknown server" when none applies.
// The record's plain headers are not part of it.
SecretServerHeaders resolve_secret_server_headers(const std::vector<Json>& records, std::string_view server_name,
                                                  std::string_view profile, std::string_view folder,
                                                  const std::vector<RunSecretValue>& values);

}  // namespace ax
