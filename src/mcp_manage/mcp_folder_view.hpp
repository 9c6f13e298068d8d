// GET /api/mcp/folder: the MCP servers a session started in a folder would
// have, for the request's Claude account, and the state of each: the host's
// own (its tool server "pcst", its browser "pcst_browser" and the connected
// connectors of the space) and those Claude Code loads for the folder
// (read_folder_mcp_servers) with the state `claude mcp list` reports.
//
// The answer's `problems` name the files of Claude Code's configuration
// passed over, whole or in part (read_folder_mcp_servers, with the
// sentences of read_mcp_file), and a database product port's file that
// did not read.
//
// A host that runs without spaces (StartSettings::without_spaces) adds no
// product of the request's space and holds back none of the person's own
// servers for one.
//
// Asking claude takes seconds, so the answer comes from a cache per account
// file and folder that a background check fills: a result is fresh for 60 s
// and swept once 30 minutes old with no check running; `fresh=1` starts a
// new check, `wait=1` waits up to 105 s for the running one. An approval
// made through the host (note_mcp_approval) makes the checks from before it
// stale at once, and the approving account's view of the folder shows the
// server as the approval found it from then on, whether or not a check had
// been made or was under way, until a check begun after it ends.
//
// Thread safety: the cache is shared by every request and guarded by one
// lock, held only to sweep, look up, create or read entries, never while a
// check runs or a request waits. A check that outlives its request still
// stores its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "mcp_manage/account_context.hpp"
#include "mcp_manage/mcp_list.hpp"
#include "server/host_view.hpp"
#include "session_mcp/session_mcp_servers.hpp"

namespace ax {

inline constexpr std::int64_t kFolderCheckFreshMs = 60000;
inline constexpr std::int64_t kFolderCheckKeptMs = 1800000;
inline constexpr std::chrono::milliseconds kFolderCheckWait{105000};

struct FolderCheckResult {
  std::vector<ListedMcpServer> servers;
  std::int64_t at = 0;  // when the check started, ms since the epoch
  std::optional<std::string> problem;
};

// A check under way; `done` turns true once it stored its result.
struct RunningFolderCheck {
  Watch<bool> done{false};
};

struct FolderCheckEntry {
  std::optional<FolderCheckResult> result;
  std::shared_ptr<RunningFolderCheck> running;
  // When the host last changed approvals this entry's checks may not have
  // seen (ms since the epoch): a check begun by then is stale.
  std::int64_t changed_at = 0;
  // The servers approved since, with what each approval's own check found:
  // shown over what a check begun before it found (or over the files' own
  // listing while none has), until a check begun after it stores its own.
  std::map<std::string, std::string> approved;
};

// The cache of folder checks, keyed "<path of .claude.json>|<folder>".
class McpFolderChecks {
 public:
  std::mutex mu;
  std::map<std::string, FolderCheckEntry> entries;  // under mu
};

// "This machine's own <name> (Pelorcast's <browser|tools|connector> not
// added under the same name)."
std::string shadowed_server_note(std::string_view name);

// What add_folder_server_entry judges a server of Claude Code's by: the
// folder's configuration, the host's own names it already uses and the
// names the list holds so far (so a file of thousands of servers is
// listed without a pass over the list per server).
struct FolderEntryContext {
  const OwnMcpServers& config;
  std::set<std::string> shadowed;
  std::set<std::string> listed;
};

// {name, status, source, origin "machine", note} for one of Claude Code's
// servers: none for a turned-down name or one already listed; a name
// awaiting approval is "pending" with the repository's note; a shadowed
// host name carries shadowed_server_note; the name joins `context.listed`;
// the source is "plugin", the assistant's site for its connectors, else
// the name's scope ("user" when it has none).
std::optional<Json> folder_server_entry(FolderEntryContext& context, const std::string& name, std::string status);
// Appends folder_server_entry's entry, when there is one, to `list`.
void add_folder_server_entry(FolderEntryContext& context, Json& list, const std::string& name,
                             std::string status);

// The host approved `name` in `folder` (the folder as the view names it),
// and with `account_wide` in the account's own settings as well: the checks
// of that folder, and with `account_wide` every check of the account, are
// stale; the account's view of the folder shows `name` with `status`, what
// the approval's own check found, until a check begun after it ends.
void note_mcp_approval(McpFolderChecks& cache, const McpAccountContext& context, const std::string& folder,
                       const std::string& name, const std::string& status, bool account_wide, std::int64_t now);

// The answer of GET /api/mcp/folder (query `folder`, `fresh`, `wait`). Its
// list of servers is written as the reader takes it, each entry made on
// the blocking pool from what the files and the check gave
// (common/answer_pieces.hpp): a folder of many servers costs the trees of
// its files and one piece, never a tree of every entry.
Task<Answer> list_folder_mcp_servers(const ApiRequest& request, const McpRouteDeps& deps);

// GET /api/mcp/folder, without an account context of the handler's.
Task<Answer> answer_mcp_folder_route(const ApiRequest& request, const McpRouteDeps& deps);

}  // namespace ax
