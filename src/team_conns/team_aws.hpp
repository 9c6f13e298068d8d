// AWS credentials under a team connection, made on the person's Pelorcast
// for the op "aws_credentials" of a session of the team: the team's pause,
// the connection's pause, the session's switches and the connection's
// policy are checked, the credentials made here (STS AssumeRole with the
// connection's assumer credential for a role connection, else the access
// portal with this computer's IAM Identity Center sign-in), the use
// recorded in the call log ("aws:credentials" for a read, "aws_run" for an
// approved write) and answered.
//
// Read-use credentials are kept per (person, connection) and reused while
// more than 5 minutes are left; write-use credentials are made for every
// ask. No credential or token is logged.
//
// Thread safety: each ask in its own task; the cache's lock is held only
// to look up or store one entry, never across a request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "connectors/aws_credentials.hpp"
#include "store/session_record.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

// How long an assumed role's credentials are asked to last, in seconds.
inline constexpr std::uint64_t kTeamRoleSeconds = 900;

// An assumer credential as its adder stored it: JSON in the credentials
// form; none when it is not JSON or not an access key.
std::optional<AwsCredentials> parse_assumer_credential(std::string_view text);

// "pelorcast-" and the first non-empty text of the user's `email`, `name`
// and `id`; "pelorcast" for none.
std::string assumer_session_name(const std::optional<Json>& user);
// The same for the signed-in person (read on the pool).
Task<std::string> team_assumer_session_name(const TeamConnections& teams);

// The answer to an "aws_credentials" ask {server, connection, write,
// declined} of the session: {"credentials"}, {"error"}, {"ok":true} after
// a declined command, or none when this computer cannot answer (no team
// view in the personal space, or a role connection whose assumer
// credential is not here).
Task<std::optional<Json>> team_aws_credentials(std::shared_ptr<TeamConnections> teams, Session session, Json args);

}  // namespace ax
