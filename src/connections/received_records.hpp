// The connection records the person's other computers publish
// ({"type":"connection","conn","device","deviceName","holds","at"}, or a
// deletion notice with "deleted": true), brought into this computer's
// vault: a connection not seen yet is added without tokens, a newer copy
// gives its settings, every copy says whether its computer holds the
// credential, and a deletion forgets the local copy.
//
// Dropped without a word: another kind of record, this computer's own, an
// unreadable one, one that would not pass the checks of an added
// connection (its name, its address, its headers and the secret names in
// them, its secret's name, its domains), an unknown service or space, a
// new one whose name is taken in its space, and any copy or deletion of a
// connection of another owner or space. Tokens, errors and holders never
// come from a received record.
//
// Thread safety: the change is made under the vault lock to the record as
// it is then, touching only the fields a copy may give, so a change made
// here meanwhile (a renamed label, a refreshed grant) is kept. Blocking
// (the vault is saved): call it on the blocking pool.
#pragma once

#include <optional>

#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

// Applies the record; a deletion notice of one of this computer's
// connections gives that connection back for the caller to forget (its
// tokens revoked, its caches and record dropped), and applies nothing.
std::optional<Conn> apply_received_connection(ConnectionVault& vault, const Json& record);

// A received record passes what an added connection passes: "bad_connection"
// with the sentence of the first check that fails.
Status check_received_connection(const Conn& conn);

}  // namespace ax
