// For which Claude account of which space an MCP request acts, and how
// claude is started for it; the check of one server by `claude mcp get`;
// the reading of a `claude mcp list` status.
//
// Thread safety: the coroutines may run on any executor; the file reads go
// through the blocking pool. The patterns are compiled once and shared.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "claude/claude_probe.hpp"
#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"
#include "server/host_view.hpp"
#include "server/request_space.hpp"

namespace ax {

// The answer of a route that failed: status, snake_case code, sentence.
using RouteFailure = ApiError;
RouteFailure route_failure(std::uint16_t status, std::string_view code, std::string_view message);

// The query parameter, or none.
std::optional<std::string> mcp_query_value(const QueryMap& query, std::string_view key);

// The folder view's cache of `claude mcp list` checks (mcp_folder_view).
class McpFolderChecks;
std::shared_ptr<McpFolderChecks> make_mcp_folder_checks();

// The body's `folder` (any value), else the query's as a text, else null.
Json mcp_request_folder_value(const ApiRequest& request);

class McpSignInTable;  // mcp_manage/mcp_sign_in.hpp

// What the MCP routes are handed by the host.
struct McpRouteDeps {
  ModelsStore models;
  std::shared_ptr<ClaudeProbeState> probe;
  TeamLookups teams;
  std::filesystem::path data_dir;
  std::shared_ptr<McpFolderChecks> folder_checks = make_mcp_folder_checks();
  // The running and ended sign-ins, for the host's whole run (its stop
  // cancels them); none: the sign-in routes answer 503 starting.
  std::shared_ptr<McpSignInTable> sign_ins;
};

struct McpAccountContext {
  std::string space = "personal";
  std::optional<SpaceTeam> team;
  std::string profile;
  std::string account_id;
  std::string label;
  std::optional<std::string> config_dir;
  std::string claude;  // the program
  std::map<std::string, std::string> env;  // the whole environment of its runs
};

// The body's "space" (a non-empty text), else the query's, else
// "personal"; the body's or query's "profile" (an empty one stays empty),
// else "claude", through the models settings' account map; the space's
// Claude account with that id. Failures: 404 no_account, 409
// claude_not_found.
Task<std::expected<McpAccountContext, RouteFailure>> resolve_mcp_account_context(const ApiRequest& request,
                                                                                 const McpRouteDeps& deps);

// The account of a short run the host starts for the person outside a
// session (slash commands, plugins): resolve_mcp_account_context, except
// that an account the space lacks here (no_account) gives the usual login
// ("claude", "Usual login", Claude Code's default folder), whatever the
// space. Every other failure is passed on (409 claude_not_found).
Task<std::expected<McpAccountContext, RouteFailure>> resolve_run_account_or_usual(const ApiRequest& request,
                                                                                  const McpRouteDeps& deps);

// The folder a request names: a text that starts with "/" once trimmed,
// normalised; anything else none, and so a text holding a NUL byte.
std::optional<std::string> mcp_folder_path(const Json& value);

// {found, scope, status, detail} from `claude mcp get <name>` run in the
// folder (else the home folder); 400 bad_name for a name neither a server
// name nor words of "\w .:@-" up to 120. What claude printed past what is
// read of one (claude_mcp_run.hpp) is not read: the server is "unknown",
// its detail "What Claude Code says of <name> is not read: it is larger
// than 4 MiB."
Task<std::expected<Json, RouteFailure>> check_mcp_server(const McpAccountContext& context, std::string name,
                                                         Json folder);

struct McpListStatus {
  std::string status;  // needs_auth pending rejected disabled connected failed unknown
  std::optional<std::string> detail;
};
McpListStatus parse_mcp_list_status(std::string_view text);

}  // namespace ax
