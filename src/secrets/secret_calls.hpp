// The answers to a session's secret calls: what the secret tools and the
// session browser ask the person's app that follows the session, answered
// here from the vault under the rules of secret_use.hpp.
//
// Four calls: `secret_check` (may these be used), `secret_use` (their
// values, for the hosts named), `secret_log` (a use given up) and
// `secret_list` (what this session may use). A refusal is one sentence for
// the person, and every refusal that names a secret is written to its usage
// log.
//
// A `secret_use` answer carries values in clear: it goes only to the ask
// that waits for it, never into session entries, other screens or logs.
//
// Thread safety: any number of calls at once; each reads the vault at each
// look-up and writes the usage log under the vault's lock. Blocks (the
// vault's saves): call it from the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "secrets/secret_use.hpp"

namespace ax {

// The answer object, or the refusal sentence. A null service is a host
// that is stopping ("Pelorcast is stopping.").
std::expected<Json, std::string> answer_secret_call(SecretsService* service, std::string_view call,
                                                    const Json& arguments, const SecretSession& session);

// The entries of a `secret_use` answer, in the order of the rows:
// {"name", "value", "domains", "kind": "totp" or "value"}.
Json secrets_with_values_json(const std::vector<SecretRow>& rows);

}  // namespace ax
