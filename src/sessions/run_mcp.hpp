// The MCP side of a run's preparation: the run token that tells the host's
// own MCP endpoint which run calls it, the run's MCP configuration file
// `<data folder>/mcp/<16 hex>.json` (0600, holding the token), the table
// from token to file and run, what Claude Code already configures for a
// folder, and the plan of servers, allowed tools and settings handed to
// `claude`.
//
// A token and its file live from the preparation until the run ends;
// `forget_run_token` removes both (the clean-up watcher calls it).
//
// The token is the run's bearer: /mcp takes it from any caller on this
// computer. It stays in 0600 files and environments, and out of the logs.
// What the run's helper commands carry on their command lines, which any
// user of the computer can read, is the run's reference instead: a digest
// of the token that grants nothing by itself. The host's helper routes
// resolve it only for callers that also present the access token.
//
// Thread safety: RunTokenTable may be used from any thread (one mutex, held
// for one insert, lookup or removal; the file is deleted under it). The
// free functions do small blocking file work.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_file.hpp"
#include "session_mcp/session_mcp_servers.hpp"

namespace ax {

// 24 random bytes as base64url without padding: 32 characters.
std::string make_run_token();

// The run's reference: base64url without padding of SHA-256 over
// "pelorcast run reference\n" and the token (43 characters).
std::string run_reference(std::string_view token);

// {"type":"http","url":"http://127.0.0.1:<port>/mcp","headers":{"Authorization":"Bearer <token>"}}
Json host_mcp_server_entry(std::uint16_t port, const std::string& token);

// Writes {"mcpServers": servers} compactly to <data dir>/mcp/<16 hex>.json
// (folder 0700, file 0600) and gives its path; a write that failed gives
// its error ("write_failed", "Could not write <path>: <reason>"; logged
// once): no run may start without the file.
Result<std::filesystem::path> write_run_mcp_file(const std::filesystem::path& data_dir, const Json& servers);

// What a token leads to: the run's MCP file and whatever the owner keeps
// to find the run (a weak handle, filled once the run exists).
struct RunTokenEntry {
  std::filesystem::path mcp_file;
  std::shared_ptr<void> run_handle;
};

// Inserting keeps the token out of the logs until it is forgotten.
class RunTokenTable {
 public:
  void insert(const std::string& token, RunTokenEntry entry);
  std::optional<RunTokenEntry> find(const std::string& token) const;
  // The token whose run_reference this is; none for anything else (a
  // token included).
  std::optional<std::string> token_of_reference(const std::string& reference) const;
  // Removes the entry and deletes its file (errors ignored); nothing when
  // the token is unknown.
  void forget(const std::string& token);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RunTokenEntry> entries_;
  std::map<std::string, std::string> references_;  // reference -> token
};

// The configuration folder a run's claude uses: its environment's non-empty
// CLAUDE_CONFIG_DIR, else none (the default one).
std::optional<std::string> run_config_dir(const std::map<std::string, std::string>& environment);

// Claude Code's user file under a configuration folder: <config>/.claude.json,
// else ~/.claude.json; and its user settings: <config>/settings.json, else
// ~/.claude/settings.json.
std::filesystem::path claude_user_file(const std::optional<std::string>& config_dir);
std::filesystem::path claude_user_settings_file(const std::optional<std::string>& config_dir);

// One of Claude Code's files as the MCP views and runs read it, within
// `bound` (`keep` deciding what is kept, as read_json_file_within's), the
// way Claude Code reads it: bytes that are not UTF-8 taken as U+FFFD (the
// WHATWG rule, Claude Code's own), so a name holding them is the name
// Claude Code gives it. Its object, or none for a file that is missing,
// does not read or holds another value; of its `mcpServers`, only the
// members that are objects, the others being what Claude Code passes over
// (an `mcpServers` that is no object, whole).
//
// Whatever the reason a file that is there is passed over, whole or in
// part, `problems` names it: "<path> is not read: ..." past what the host
// reads of one, the read's own sentence when it did not finish, "<path> is
// not JSON." (not JSON, or nested past the readers' limit), "<path> is not
// a JSON object." (another root), "<path> is not UTF-8." (read as said
// above), "<path>: mcpServers is not a JSON object.", "<path>: the server
// "<name>" is not a JSON object." (", and <n> more" after the first of
// several). Each problem goes to the log too, once.
struct McpFileObject {
  std::optional<Json> object;
  std::vector<std::string> problems;
};
McpFileObject read_mcp_file(const std::filesystem::path& file, FileReadBound bound,
                            const Json::parser_callback_t* keep = nullptr);

// Claude Code's user file as read_mcp_file reads it, within
// kClaudeUserFileBound: only its `mcpServers` and, under `projects`, each
// project's `mcpServers` (of the projects `folders` names, when given), so
// the history the file keeps beside them is never built.
McpFileObject read_claude_user_servers(const std::filesystem::path& file,
                                       const std::vector<std::string>* folders = nullptr);

// What Claude Code itself loads for a folder under a configuration folder,
// read the way Claude Code reads it (runs and the folder view share this):
// - local: the folder's entry under the user file's `projects`, looked up
//   as given, else under the folder resolved on disk;
// - project: the `.mcp.json` of the folder and of each folder above it (at
//   most 64), a nearer file's server shadowing a farther one;
// - user: the user file's own `mcpServers`.
// Each name is kept once, with the entry and scope of the first of local,
// project, user that has it. Of the project servers, those awaiting approval
// and those switched off, sorted, by the user settings and the
// `.claude/settings.json` and `settings.local.json` of the folder and of
// each folder that held a `.mcp.json`. Never fails: what cannot be read
// counts as absent, and each file's problems (read_mcp_file) go to
// `problems`.
OwnMcpServers read_folder_mcp_servers(const std::optional<std::string>& config_dir, const std::string& folder);

// The servers, allowed tools and settings of a run without connections:
// the host's own server "pcst" unless the folder already has one of that
// name; `disabledMcpjsonServers` for the folder's servers that await
// approval or are switched off.
struct RunMcpPlan {
  Json servers = Json::object();
  std::vector<std::string> server_names;
  std::vector<std::string> allowed_tools;
  std::optional<Json> settings;
  bool host_server = false;
};
// `host_answers` says whether the host's tool server at /mcp answers; when
// it does not, "pcst" is left out.
RunMcpPlan plan_run_mcp(const OwnMcpServers& folder, std::uint16_t port, const std::string& token,
                        bool host_answers);

}  // namespace ax
