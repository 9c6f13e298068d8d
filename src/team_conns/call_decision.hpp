// The person's Pelorcast deciding a session's call on a connection's tool
// (the op "connection_check" a session's host asks before Claude Code
// calls it): the person's own connection (left to the session, unless the
// session's team paused every connection) or a team connection of the
// session's team (team pause, connection pause, read-only, then the
// policy's rule), each decided call recorded in the call log.
//
// Thread safety: each ask in its own task; only the cache and the call log
// are shared, each behind its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

// The team's answer and its connections as seen for the session: none in
// the personal space, for a session without an owner or of another person
// than the signed-in one, or when the team's list cannot be had.
struct TeamView {
  Json answer;
  Json connections;  // an array
};
Task<std::optional<TeamView>> session_team_view(std::shared_ptr<TeamConnections> teams, Session session);

// {"decision": "allow"|"deny"|"ask"|"session", ...} for the op's
// arguments {server, tool, connection}.
Task<Json> check_team_connection_call(std::shared_ptr<TeamConnections> teams, Session session, Json args);

}  // namespace ax
