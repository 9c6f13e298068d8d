// A session's MCP status record: the last report of the MCP servers its
// run sees, kept in the sessions store's kv table under "mcp." + the
// session id as {"servers": [...], "at": ms, "from": "run" | "check"}, so
// screens can show it while no run is going.
//
// Thread safety: free functions; they block (the store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

class SessionStore;

std::string session_mcp_key(std::string_view session_id);

// Stores the report unless it is not a list, is an empty list, or equals
// the stored list from the same source.
void record_session_mcp_status(SessionStore& store, std::string_view session_id, const Json& servers,
                               std::int64_t at, std::string_view from);
// The stored record; none when missing, not JSON, not an object, or
// without a `servers` list.
std::optional<Json> load_session_mcp_status(SessionStore& store, std::string_view session_id);

}  // namespace ax
