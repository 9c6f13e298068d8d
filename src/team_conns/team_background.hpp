// The background work of the call log: the delivery of queued team calls
// every 30 seconds for the whole run (beside the one after each recorded
// call), and, when the person's list of teams changes, forgetting what was
// cached for the teams that are gone and telling the team service to
// forget this person's connection state there.
//
// Thread safety: any task; the slot and the log are each locked only for a
// copy or an assignment, never across a request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

inline constexpr std::chrono::milliseconds kTeamCallsDeliveryPeriod{30000};

// Every `period` (the first one `period` after the start): one delivery,
// until the state is gone or `stopping` says so.
Task<void> team_calls_delivery_loop(std::weak_ptr<TeamConnections> weak, std::chrono::milliseconds period,
                                    std::function<bool()> stopping);

// `current`: the ids of the signed-in person's teams from a successful
// fetch for that person (none: not known). Compares with the last-seen
// list (else the one saved in calls.json), saves the current one, drops
// the cache of every team that is gone and POSTs {"teams": [...]} to
// /v1/conns/forget when there is one; the answer is not looked at.
Task<void> forget_left_teams(std::shared_ptr<TeamConnections> teams, std::optional<std::vector<std::string>> current);

// The ids of a team list (objects with a text `id`); none for a value that
// is not a list.
std::optional<std::vector<std::string>> team_ids_of(const Json& teams);

}  // namespace ax
