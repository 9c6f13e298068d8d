// The person's own connections as every route, sign-in and session side
// uses them: copies, look-ups, storing, a space's list in name order, the
// list a session sees, giving ownerless records to the signed-in person,
// the name clash check, and publishing a record (without its tokens) to the
// person's other computers under "c.<id>.<device id>".
//
// Every operation works on copies taken under the vault lock; the lock is
// never held while publishing. Operations that change the vault save it
// before the lock is released and so block: call them on the blocking pool.
//
// Thread safety: every operation may run from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

std::vector<Conn> snapshot_connections(const ConnectionVault& vault);
std::optional<Conn> find_connection(const ConnectionVault& vault, std::string_view id);
// The record when its space and owner are these; else "no_connection",
// "There is no such connection in this space.".
Result<Conn> find_space_connection(const ConnectionVault& vault, std::string_view space, std::string_view owner,
                                   std::string_view id);
// Removes every record with the same id, appends this one, saves.
void store_connection(ConnectionVault& vault, Conn conn);
// Changes the stored record with that id as it is at that moment, under
// the vault lock: `fn` touches only the fields its step owns and says
// whether it changed anything; the vault is saved before the lock is let
// go. The changed record, or none (no such record, or nothing changed).
std::optional<Conn> update_stored_connection(ConnectionVault& vault, std::string_view id,
                                             const std::function<bool(Conn&)>& fn);
// The records of that space and owner, by name in byte order (stable).
std::vector<Conn> list_space_connections(const ConnectionVault& vault, std::string_view space,
                                         std::string_view owner);
// "personal", any space before the person's spaces are known, else one of
// them.
bool is_known_space(const ConnectionVault& vault, std::string_view space);
// What a session of that space (none: "personal") and owner (none: "")
// sees; ownerless records are adopted first.
std::vector<Conn> session_connections(ConnectionVault& vault, const std::optional<std::string>& space,
                                      const std::optional<std::string>& owner);
// Every ownerless record becomes `owner`'s with `updatedAt` = `now_ms`,
// saved, then each published in list order. An empty owner adopts nothing.
void adopt_ownerless_connections(ConnectionVault& vault, const std::string& owner, std::int64_t at);
// The record of the same space, owner and name to reuse (same service),
// none (the name is free), or "bad_connection", "This space already has a
// connection called <name>: choose another name.".
Result<std::optional<Conn>> check_connection_name(const ConnectionVault& vault, const Conn& fresh);
// The published form: {"type":"connection","conn" (grant and error null,
// holders empty),"device","deviceName","holds","at"}.
Json published_connection_record(const Conn& conn, const std::string& device_id, const std::string& device_name,
                                 std::int64_t at);
// Hands the record to the publisher, when one is installed.
void publish_connection(const ConnectionVault& vault, const Conn& conn, std::int64_t at);
// What was handed out last for a connection, kept in the vault's `issued`
// map (replacing the one before) and saved: {"at": `at`, "expiresAt"
// (null when unknown), "write", "role"}.
void remember_aws_issue(ConnectionVault& vault, const std::string& id, std::optional<std::int64_t> expires_at,
                        bool write, const std::string& role, std::int64_t at);
// The secret names the connection's header values name, in header order,
// then its `secret`; a name may come more than once.
std::vector<std::string> connection_secret_names(const Conn& conn);

}  // namespace ax
