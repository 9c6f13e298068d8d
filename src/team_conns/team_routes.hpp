// The team routes of the connection family, under
// /api/connections/<space>/(team|calls|people): a team's pause, its notes,
// a connection's removal and policy (passed through to the team service),
// the call list (this computer's own for "personal"; the team service's
// for a team, after this computer's queued calls are delivered, with the
// count still queued), the team's people, a team's connections as they
// concern the person, adding and changing one and refreshing its tools.
//
// Thread safety: each request in its own task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

struct TeamRouteRequest {
  std::string method;
  std::string space;   // the path's space id
  std::string family;  // "team", "calls" or "people"
  std::string sub;     // "", "pause", "notes/<n>" or a team connection id
  std::string tail;    // "", "policy" or "tools"
  std::optional<std::string> conn, before, all;  // the query's
  Json body = Json::object();
  // The room the body's tree holds in the host's budget: every route but
  // a policy's change keeps only the members it reads (keep_tree_members)
  // before anything waits; a policy's, handed on whole to the team
  // service, goes once written out.
  TreeBudget::Lease body_room = {};
  std::string uid;         // the signed-in person ("" when nobody)
  bool space_mine = true;  // false for a team the person has left
  // From a window on this computer (no x-pelorcast-device): a credential
  // may come as a plain value.
  bool plain = true;
};

Task<Answer> route_team_connection_family(std::shared_ptr<TeamConnections> teams, TeamRouteRequest request);

}  // namespace ax
