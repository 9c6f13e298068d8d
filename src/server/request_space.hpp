// The space a request acts in: the person's own space, or one of their
// teams with its id, name and slug. Requests name the space by id and may
// add the name and slug the web client already knows; otherwise the team is
// looked up in the account's team list, then in the cached account.
//
// Thread safety: free functions; the look-ups are the caller's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "models/space_team.hpp"
#include "server/request_guards.hpp"

namespace ax {

// A team space as a request names it: its id, its name (at most 80
// characters) and its slug (at most 60).
using TeamSpace = SpaceTeam;
// nullopt: the personal space.
using RequestSpace = std::optional<TeamSpace>;

// Where a team's name and slug are found when the request gives none. Each
// may be empty (the service is not there); each may give nothing.
struct TeamLookups {
  // The signed-in account's teams: an array of {"id","name","slug"}.
  std::function<Task<std::optional<Json>>()> account_teams;
  // The cached account, whose "teams" member maps team ids to
  // {"name","slug"}.
  std::function<std::optional<Json>()> cached_account;
};

// The body member (a string unchanged, a number in decimal, other values in
// compact JSON) when present and not null; else the query value; else "".
std::string request_text_field(const Json& body, const QueryMap& query, std::string_view body_key,
                               std::string_view query_key);

// Reads the body's "agentSpace" object (else only the query: "space",
// "spaceName", "spaceSlug"). Never fails: a malformed id is the personal
// space, and look-ups that give nothing end in the name "Team".
Task<RequestSpace> resolve_request_space(const Json& body, const QueryMap& query, const TeamLookups& lookups);

// nullopt at once for the id "personal"; otherwise the space resolved from
// the id with the given (or queried) name and slug.
Task<std::optional<RequestSpace>> space_of_account_request(std::string space_id, std::optional<Json> name,
                                                           std::optional<Json> slug, const QueryMap& query,
                                                           const TeamLookups& lookups);

}  // namespace ax
