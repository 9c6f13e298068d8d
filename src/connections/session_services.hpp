// What a session gets of the person's own connections while it runs: the
// entries and notes of a turn (an OAuth connection's current token, a
// header connection's headers with their secrets filled in, an AWS
// connection's account without credentials), the answer to its side's
// "connector_token" ask for one MCP server (the person's own connection
// first, then the team's of that name), and its connection list (the
// person's own, then the team's). Entries carry the connection's name as
// `server`, the key every reader of handed connectors takes.
//
// No failure ends a call: a connection that can't be used in a turn gives
// its note, a personal server that can't answer gives way to the team's.
// No token or secret is logged.
//
// Thread safety: each call in its own task; the vault lock only inside the
// store's copies, the secret release awaited with no lock held, the
// connections examined one after another.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/connection_secrets.hpp"
#include "common/json.hpp"
#include "connections/conn_record.hpp"
#include "connections/connection_vault.hpp"
#include "store/session_record.hpp"
#include "team_conns/team_record.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

// The secret vault's release of a connection's secrets for a session;
// null while the secrets are not open.
using SecretReleaseSlot = std::function<std::shared_ptr<const ConnectionSecretsResolver>()>;

// A header connection's headers are handed for 12 hours.
inline constexpr std::int64_t kHeaderEntryMs = 43200000;
// A token that lasts longer than this stays on this computer.
inline constexpr std::int64_t kTokenStaysHereMs = 86400000;

struct RunConnections {
  Json entries = Json::array();
  Json notes = Json::array();  // connection_note (team_conns/team_entries.hpp)
};

// On when switched on, or on by default and not switched off.
bool connection_is_on(const Conn& conn, const ConnectionSwitches& switches);
// The catalogue's read-only address of a read-only connection whose
// service has one, else the connection's `url`.
std::string run_connection_address(const Conn& conn);
// {toolsetsHeader: trimmed toolsets} when the connection names toolsets
// and its service's row names the header; {} otherwise.
Json toolsets_header_object(const Conn& conn);
// The device names of its holders, by device id.
std::vector<std::string> holder_names(const Conn& conn);

// The toolsets header, then every header of the connection (by name) with
// its {{secret:NAME}} placeholders filled from the secret vault's release
// for the session; or the refusal's sentence ("Secrets are starting: try
// again in a moment." while the vault is not open).
Task<std::expected<Json, std::string>> fill_connection_headers(SecretReleaseSlot secrets, Session session, Conn conn);

// The person's own connections that are on for the session: OAuth, header
// and AWS entries, or their notes; a token that lasts more than 24 hours
// goes only to a session on this computer.
Task<RunConnections> collect_personal_run_connections(std::shared_ptr<ConnectionVault> vault,
                                                      SecretReleaseSlot secrets, Session session,
                                                      bool on_this_computer);

// The answer to "connector_token" {server}: {resource, accessToken,
// expiresAt, headers} for an OAuth connection, {resource, headers,
// expiresAt} for a header or team connection, {ended: true} for one that
// is off, ended or unknown; none when nothing could answer (no team
// connections here, the team's list not to be had, an AWS team connection,
// no credential for it on this computer).
Task<std::optional<Json>> answer_connector_token(std::shared_ptr<ConnectionVault> vault,
                                                 std::shared_ptr<TeamConnections> teams, SecretReleaseSlot secrets,
                                                 Session session, std::string server);

// {space: the session's space name, connections: the person's own (id,
// auth, name, service, label, on, defaultOn, readOnly, scope, account,
// use, available), then the team's for a team space}.
Task<Json> list_session_connections(std::shared_ptr<ConnectionVault> vault, std::shared_ptr<TeamConnections> teams,
                                    Session session);

}  // namespace ax
