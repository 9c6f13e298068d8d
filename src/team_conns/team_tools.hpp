// A team connection's tool list: the connection's MCP server asked with
// the credential this computer holds (initialize, the initialized
// notification, then up to five pages of tools/list, each a JSON-RPC
// message POSTed alone, answered as JSON or as an event stream), each tool
// made short ({name, title, description, read}) and the list stored on
// the team service. Nothing outlives one refresh: the server's session id
// lives only for its messages.
//
// Thread safety: any number of refreshes at once; each sends its messages
// one after another and touches only the team's cache entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

inline constexpr int kToolPages = 5;
inline constexpr std::size_t kToolsEnough = 300;

// The whole refresh, answered as the route sends it: 200 (the team
// service's answer to the stored list, or its own status), 404 not_found,
// 409 no_tools (AWS), 409 not_here (no credential here), 502 tools (the
// server failed, with its sentence; nothing stored), 502 relay.
Task<Answer> refresh_team_connection_tools(std::shared_ptr<TeamConnections> teams, std::string team,
                                           std::string connection);

// The same, started in the background with its answer dropped; nothing
// when the state has gone meanwhile.
void refresh_tools_task(std::weak_ptr<TeamConnections> teams, std::string team, std::string connection);

// One tool as the list keeps it, or none for a name of 0 or more than 128
// bytes. `read` from "/annotations/readOnlyHint" when a boolean, else
// whether a read pattern matches ("name*" a prefix, else the whole name).
std::optional<Json> summarise_mcp_tool(const Json& tool, const std::vector<std::string>& read_patterns);

// The answer object of a tools/list reply: for an event stream the first
// "data:" line whose JSON is an object with an `id`, else the whole body.
std::optional<Json> mcp_reply_message(std::string_view content_type, std::string_view body);

}  // namespace ax
