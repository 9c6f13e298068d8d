// GET /api/commands: the slash commands Claude Code offers in a folder (its
// own and those the folder's and the person's configuration add), so a
// screen can complete them while the person types. The host starts a short
// `claude` run in the folder, sends it one "initialize" control request and
// reads the list from the answer. A run costs seconds, so answers are kept
// five minutes per configuration file and folder, and the runs of the whole
// host happen one at a time.
//
// Thread safety: CommandListCache may be used from any task; its map's lock
// is held only for a look-up or an update, never across a run; the run lock
// is held from before `claude` starts until its entry is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/command.hpp"
#include "common/json.hpp"
#include "mcp_manage/account_context.hpp"
#include "server/host_view.hpp"

namespace ax {

inline constexpr std::int64_t kCommandsFreshMs = 300000;    // served without a run
inline constexpr std::int64_t kCommandsForgetMs = 1800000;  // other keys dropped once this much older

struct CommandsCacheEntry {
  Json commands = Json::array();
  std::optional<std::string> problem;
  std::int64_t checked_at = 0;  // ms since the epoch, when its run got the run lock
};

// One per host, empty at the start.
class CommandListCache {
 public:
  // The entry of the key when it is younger than kCommandsFreshMs at `now`.
  std::optional<CommandsCacheEntry> fresh_entry(const std::string& key, std::int64_t now) const;
  // Stores the outcome of a run for the key and gives the stored entry: a
  // list replaces the key's; without one (`commands` none) the key keeps
  // its last good list with the problem. First drops the entries of other
  // keys that are kCommandsForgetMs or more older than `checked_at`.
  CommandsCacheEntry store(const std::string& key, std::optional<Json> commands, std::optional<std::string> problem,
                           std::int64_t checked_at);
  // One listing run at a time on the host.
  AsyncLock& runs() { return runs_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, CommandsCacheEntry> entries_;
  AsyncLock runs_;
};

// One element of Claude Code's list as the screens get it: {name,
// description, argumentHint, aliases, builtin}; none for an element that
// is not an object or has no non-empty text name.
std::optional<Json> map_command_entry(const Json& element);

// The list from the run's standard output: the first control_response for
// `request_id` decides; its response's `commands` array mapped through
// map_command_entry, else none (also when no line answers the request).
std::optional<Json> read_command_listing(std::string_view stdout_text, std::string_view request_id);

// Why a run gave no list, for the person: the start failure, the time-out,
// the last non-empty line of standard error (at most 300 characters), else
// the exit code.
std::string command_problem_text(const CommandOutput& output);

struct CommandsDeps {
  McpRouteDeps accounts;
  std::shared_ptr<CommandListCache> cache = std::make_shared<CommandListCache>();
  std::chrono::milliseconds time_limit{30000};
  std::function<std::int64_t()> now_ms;  // the system clock when empty
};

// 200 {"commands","checkedAt","problem"} for every outcome of a listing;
// 400 bad_folder, or the run account's failure (409 claude_not_found)
// otherwise.
Task<Answer> list_slash_commands(const ApiRequest& request, const CommandsDeps& deps);

// Installs the handler of the /api/commands family.
void install_commands_routes(HostView& host, std::shared_ptr<const CommandsDeps> deps);

}  // namespace ax
