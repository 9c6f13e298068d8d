// What a person changes on a connection that exists: its settings (PATCH
// /api/connections/<space>/cn_<id>: the default switch, read-only mode,
// toolsets, label, and an AWS connection's region, MCP switch and write
// role), and the notice that tells the person's other computers a
// connection was disconnected here. Its tokens, service, name and address
// never change here: a new connection is made for that.
//
// Thread safety: the change is made under the vault lock to the record as
// it is then, touching only the settings and `updatedAt`, so a refresh, a
// finished sign-in or a received record applied meanwhile is kept.
// Blocking (the vault is saved): call it on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

// The changed record, stored and published; "no_connection" with "There is
// no such connection in this space." (another space's or person's, or
// none) or "That isn't an AWS region." (nothing changed). Keys of another
// type are ignored; a body that is no object changes only `updatedAt`.
Result<Conn> change_connection(ConnectionVault& vault, const std::string& space, const std::string& owner,
                               const std::string& id, const Json& body);

// {"type":"connection","conn":{"id","space","owner"},"deleted":true,"at"}.
Json connection_deletion_notice(const Conn& conn, std::int64_t at);
// Hands the notice to the publisher under "c.<id>.<device id>", when one
// is installed.
void publish_connection_deletion(const ConnectionVault& vault, const Conn& conn, std::int64_t at);

}  // namespace ax
