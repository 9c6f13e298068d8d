// Adding MCP servers for a Claude account: the servers a person pasted (the
// JSON of a server's README, trailing commas and all) or typed into the
// form. A server that names no secret goes into Claude Code's own
// configuration through `claude mcp add-json` (an OAuth client secret only
// in the child's MCP_CLIENT_SECRET, never on its command line); a server
// whose configuration names a `{{secret:NAME}}` never reaches Claude Code's
// files: after strict checks (an http or sse server, https or http to this
// computer, the secrets only in headers) it becomes a record of
// `mcp-secret-servers.json`, replacing the one with its key.
//
// Thread safety: one request's task; the record file is changed under its
// lock on the blocking pool, the `claude` runs are awaited one at a time.
#pragma once

#include <expected>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "mcp_manage/account_context.hpp"

namespace ax {

// At most this many servers are added by one request.
inline constexpr std::size_t kMaxServersAtOnce = 20;

// The body of POST /api/mcp: `scope` ("local" or else user), `folder` (for
// "local"), `json` (pasted text) with its optional `name`, or the form's
// `server`. Success: {"added":[names in the order added]}. Failures: 400
// bad_folder, 400 bad_server (the pasted text, an entry's check, a name
// that would read as an option, the checks of a server naming a secret),
// 409 add_failed "Added a, b; c: <why>" (servers added before stay added).
Task<std::expected<Json, RouteFailure>> add_mcp_servers_from_json(const McpRouteDeps& deps,
                                                                  const McpAccountContext& account,
                                                                  const Json& body);

}  // namespace ax
