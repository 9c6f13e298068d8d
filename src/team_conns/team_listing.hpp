// A team's connections as they concern the person at this computer: the
// team service's list with, on every record, whether it works here
// (`here`), its policy in one line, its service's name, whether the
// service has a read-only MCP address, for AWS the last credentials issued
// and the IAM Identity Center sign-in, and, on the records the person
// added, whether the shared credential has reached everyone who may use it
// (`replaceHint`, `sharedNow`, `waiting`); with the person's `role` and the
// `team` at the top.
//
// Thread safety: each call in its own task; the cache lock only to store
// the answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

// 200 with the list; 404 not_found for a team that is not the person's,
// 401 signed_out, 502 relay for a team service that cannot be reached or
// answers anything but 200.
Task<Answer> list_my_team_connections(std::shared_ptr<TeamConnections> teams, std::string team);

// The computed keys added to each record of a team's answer (`answer`'s
// `connections`, when an array) for the person `uid`.
void add_computed_keys(const TeamConnections& teams, const std::vector<SecretRow>& rows, const std::string& uid,
                       const std::string& team, Json& answer);

}  // namespace ax
