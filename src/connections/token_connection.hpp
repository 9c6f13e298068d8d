// Adding a token or header connection in one step (POST
// /api/connections/<space>/add): a token API whose secret the secret tools
// send only to its domains, or an MCP server whose request headers name
// secrets as {{secret:NAME}}. The record names secrets, never their values.
//
// Thread safety: the store's operations take the vault lock for their own
// steps; blocking (the vault is saved): call it on the blocking pool.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

// A header a connection may send: a name of 1 to 64 letters, digits and
// "-", a value of at most 2000 bytes; else "bad_connection", "“<name>”
// isn't a header Pelorcast can send.".
Status check_header_pair(std::string_view name, std::string_view value);
// At least one header, each value naming well-formed secrets as
// {{secret:NAME}}, at least one each; else "bad_connection" with the
// sentence of the first that fails (in name order).
Status check_header_secrets(const std::map<std::string, std::string>& headers);

// The stored record, or "bad_connection" with the sentence of the first
// check that fails. A connection of the same name and service in the space
// is replaced under its id; `replaced` receives it (its tokens are the
// caller's to revoke).
Result<Conn> add_token_connection(ConnectionVault& vault, const std::string& space, std::string_view space_name,
                                  const std::string& owner, const Json& body, std::optional<Conn>* replaced = nullptr);

}  // namespace ax
