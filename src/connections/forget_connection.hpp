// Forgetting one of the person's own connections with what hangs on it,
// and forgetting the connections and sign-ins of spaces the person no
// longer has.
//
// `forget_connection`: the connection's OAuth tokens revoked at their
// service (awaited), its cached access token and role credentials
// dropped, its IAM Identity Center sign-in signed out when no other
// connection of the same person and space uses it, then its `issued`
// record and the record itself removed and the vault saved. It announces
// nothing: the routes that forget say so themselves.
//
// `prune_connections_of_lost_spaces`: given the signed-in person and their
// spaces from a successful fetch for them (or none when they are not
// known, which changes nothing but the record of known spaces), forgets
// every connection and signs out of every sign-in of that person in a space
// that is neither "personal" nor one of them, one after the other. Another
// person's records on this computer are left alone: their spaces are not
// known here.
//
// Thread safety: any number at once; the vault's lock is never held across
// a request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "connections/conn_record.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

Task<void> forget_connection(std::shared_ptr<ConnectionVault> vault, Conn conn);

Task<void> prune_connections_of_lost_spaces(std::shared_ptr<ConnectionVault> vault, std::string owner,
                                            std::optional<std::vector<std::string>> spaces);

}  // namespace ax
