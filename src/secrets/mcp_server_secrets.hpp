// The secrets a session's MCP servers may receive, decided per server from
// the vault at every call: a server reached over https (plain http only to
// this computer) gets each secret it names when the session may use it,
// it is no TOTP seed and the server's host is among its domains. A server
// refused for one of its secrets gets none of them: its refusal is in the
// usage log (one refused row for every name it lists, tool "mcp", detail
// "MCP server <name> (<host>)") and the caller only sees the names missing.
// The servers that pass log one use per secret.
//
// Thread safety: blocks (the vault is read and saved): call it from the
// blocking pool.
#pragma once

#include "common/json.hpp"
#include "common/mcp_server_secrets.hpp"
#include "secrets/secret_use.hpp"

namespace ax {

class SecretsService;

// `servers`: the run's entries, each {"name", "url", "secrets": [names]};
// a member missing or of another type counts as empty, and so does a
// value that is no list. Later servers keep adding their hosts to a secret
// that an earlier one received.
McpServerSecrets resolve_mcp_server_secrets(SecretsService& service, const SecretSession& session,
                                            const Json& servers);

// The session as the vault's rules and usage rows see it.
SecretSession secret_session_of(const SecretSessionContext& context);

}  // namespace ax
