// Adding and changing a team connection. An Owner or Admin adds one: its
// fields checked, its credential kept as the person's own "TC_" secret
// (allowed only for the address's host), a role connection's role proven
// by assuming it, the credential shared with who may use it through a
// secret room, and the record stored on the team service (the role's
// proof, unless TeamConnsDeps gives another, is one STS AssumeRole of
// kTeamRoleSeconds, 900 s, with the assumer credential). Whatever fails
// once the credential was kept takes it out of the vault again. The person
// who added a connection changes it on the computer that holds its
// credential: fields, credential, who may use it, the credential's domain
// when the address moved.
//
// Thread safety: one task per request; two at once work on their own
// records (their ids differ).
#pragma once

#include <memory>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

// 201 {connection}, or 404 not_found, 403 forbidden, 400 bad_connection /
// nobody / aws, the vault's or the share's refusal, 503 starting, 502 or
// the team service's status. `plain`: the credential may come as a plain
// `value` (a window on this computer).
Task<Answer> add_team_connection(std::shared_ptr<TeamConnections> teams, std::string team, Json body, bool plain);

// 200 {connection}, or 404 not_found, 403 not_adder, 400 bad_connection /
// nobody, 409 not_here, the vault's or the share's answer, 503 starting,
// 502 relay or the team service's status (201 included). What it changed
// on this computer stays when the team service refuses the record.
Task<Answer> change_team_connection(std::shared_ptr<TeamConnections> teams, std::string team,
                                    std::string connection, Json body, bool plain);

// The body's `people` items with a non-empty `user`: {user, name, email}.
Json team_people_from_body(const Json& body);
// Each as the team service takes it: {user, name (else email, else null)}.
Json people_for_team_service(const Json& people);

}  // namespace ax
