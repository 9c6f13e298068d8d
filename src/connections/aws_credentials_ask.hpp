// The person's Pelorcast answering a session's "aws_credentials" ask
// {server, connection, write, declined}: a team connection's ("tc_") goes
// to the team connections; otherwise the person's own "aws-sso"
// connection of that name in the session's space gives short-lived role
// credentials from the access portal with this computer's IAM Identity
// Center sign-in. Read-role credentials are reused from the vault's cache
// while more than 5 minutes are left; the write role is fetched for every
// ask. Each handout is kept as the connection's `issued` record.
//
// An ask this computer cannot place (no such connection, no sign-in here)
// goes to the team connections, and without them gets no answer. No token
// or credential is logged.
//
// Thread safety: each ask in its own task; the caches and the vault are
// changed under their own locks, never across a request; the vault's
// saves run on the blocking pool.
#pragma once

#include <memory>
#include <optional>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "connections/connection_vault.hpp"
#include "store/session_record.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

// {"credentials"}, {"error"}, or none. `teams` none: no team connections.
Task<std::optional<Json>> answer_aws_credentials_request(std::shared_ptr<ConnectionVault> vault,
                                                         std::shared_ptr<TeamConnections> teams, Session session,
                                                         Json args);

}  // namespace ax
