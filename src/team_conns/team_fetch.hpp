// The one road to the team service for a team's connections: a request
// operation, the fetch of a team's list with a per-team cache and a stale
// fallback, the cache's invalidation, the person's team, and the clean-up
// of credentials that a vanished connection left on this computer.
//
// Thread safety: any number of calls at once; the cache lock is held only
// to copy, store or remove an entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

struct TeamReply {
  std::uint16_t status = 0;
  Json json;  // null when the body is not JSON
};

// A request to the team service with the person's token (60 s unless
// given): any status is a reply; the error is "signed_out" when nobody is
// signed in, else the sentence of the failure to get an answer. A body
// handed on from a request goes with its room (`body_room`) once it is
// written out.
Task<std::expected<TeamReply, std::string>> call_team_service(
    std::shared_ptr<TeamConnections> teams, std::string method, std::string path, std::optional<Json> body = {},
    std::chrono::seconds limit = kTeamServiceTimeLimit, TreeBudget::Lease body_room = {});

inline constexpr std::int64_t kTeamStaleFallbackMs = 600000;
inline constexpr std::int64_t kCredentialCleanUpGraceMs = 120000;

// The team's answer: the cached one when at most `freshness_ms` old; else
// the team service's (a 200 is cached and cleans up credentials; a 403 or
// 404 drops the entry and gives none); on any other status, an error or
// the fetch limit, the cached one of at most 10 minutes ago. None for ""
// and "personal".
Task<std::optional<Json>> fetch_team_connections(std::shared_ptr<TeamConnections> teams, std::string team,
                                                 std::int64_t freshness_ms);

void forget_cached_team_connections(TeamConnections& teams, const std::string& team);

// Deletes (in tasks of their own, nobody waiting) the signed-in person's
// own "connection" secrets of `team` that the answer no longer names,
// created more than 2 minutes ago. Nothing when the answer's
// `connections` is not an array: a malformed answer must not wipe the
// team's credentials.
Task<void> forget_stale_connection_credentials(std::shared_ptr<TeamConnections> teams, std::string team,
                                               Json answer);

// The signed-in person's team record with this id (with their `role`).
Task<std::optional<Json>> find_my_team(std::shared_ptr<TeamConnections> teams, std::string team);

}  // namespace ax
