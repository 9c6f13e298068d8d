// Adding a token or header connection in one step (POST
// /api/connections/<space>/add): a token API whose secret the secret tools
// send only to its domains, or an MCP server whose request headers name
// secrets as {{secret:NAME}}. The record names secrets, never their values.
//
// Thread safety: the store's operations take the vault lock for their own
// steps; the checks block on it briefly (call them on the blocking pool),
// the add puts its blocking steps there itself.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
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

struct TokenConnection {
  Conn conn;
  // The connection of the same name and service in the space, whose id
  // the new one takes (its tokens are to be revoked).
  std::optional<Conn> replaced;
};

// The record to store, or "bad_connection" with the sentence of the first
// check that fails. Changes nothing.
Result<TokenConnection> check_token_connection(const ConnectionVault& vault, const std::string& space,
                                               std::string_view space_name, const std::string& owner,
                                               const Json& body);

// The whole add: checked; a replaced connection's tokens revoked at its
// service first (its cached token dropped), so nothing of it is left under
// the id; then stored, published and given back. The body and its room
// in the host's budget (`body_room`) go once it is checked, before the
// service is asked.
Task<Result<Conn>> add_token_connection(std::shared_ptr<ConnectionVault> vault, std::string space,
                                        std::string space_name, std::string owner, Json body,
                                        TreeBudget::Lease body_room = {});

}  // namespace ax
