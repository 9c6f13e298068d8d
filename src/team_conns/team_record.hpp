// A team connection as the team service keeps it: a JSON object read
// leniently (a missing or mistyped key takes its default, no reader fails)
// and the small rules every reader applies to one: whether it is an AWS
// connection, its label, the MCP address and headers a session uses, the
// policy in one line, whether a session has it switched on, whether it is
// paused, where its shared credential lives on this computer and the
// team-service path of a team's connections.
//
// The credential never travels in the record: on the adder's computer it
// is the person's own vault secret "TC_<16 hex digits>" of kind
// "connection"; on other members' computers the secret of the record's
// `room`.
//
// Thread safety: pure functions over values.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "secrets/secret_record.hpp"
#include "store/session_record.hpp"

namespace ax {

// The row of the built-in service catalogue for a service id, or nullptr.
using CatalogLookup = std::function<const Json*(std::string_view service)>;

// `service` begins with "aws-" and `aws` is an object.
bool is_aws_team_connection(const Json& c);
// `label` when a non-empty text, else `name` (else "").
std::string team_connection_label(const Json& c);
// The catalogue row's `readOnlyMcp` for a read-only record whose row has
// one (even ""), else `url`.
std::string team_connection_mcp_url(const Json& c, const Json* row);
// {toolsets header (when the row names one and `toolsets` is not blank),
// `header`: `format` with each "{{credential}}" replaced}.
Json team_connection_headers(const Json& c, std::string_view credential, const Json* row);
// "reads allowed, writes ask each time, 2 tools with a rule of their own",
// "read-only (reads denied)"; a missing policy reads as all defaults.
std::string policy_line(const Json& policy);
// "TC_" and the id without its "tc_" (an id without it whole).
std::string team_connection_secret_name(std::string_view id);
// The record's credential among the vault's rows for the signed-in person
// `uid` in `team`: their own "TC_" secret, else the room's secret they hold.
std::optional<std::string> team_connection_credential(const std::vector<SecretRow>& rows, std::string_view uid,
                                                      std::string_view team, const Json& c);
// Whether the credential may go out with the record as it is now: its
// `url` is https (or http to this computer) and its `header` a plain
// header name of at most 64 letters, digits and "-". The team service may
// change a record after it was checked at add time.
bool team_credential_may_be_sent(const Json& c);
// A copy of the answer's `connections` array; [] otherwise.
Json connections_of(const Json& answer);
// Whether `connections` is an actual array (not a default).
bool lists_connections(const Json& answer);
// "/v1/conns/" + the percent-encoded team id.
std::string team_conns_path(std::string_view team);
// The answer's `pausedAll` when an object.
std::optional<Json> paused_all_of(const Json& answer);
// The object's `by` text, "" otherwise.
std::string paused_by_text(const std::optional<Json>& paused);

// The session's (or space's) switched-on and switched-off connection ids.
struct ConnectionSwitches {
  std::set<std::string> on;
  std::set<std::string> off;
};
// From a session's `connections` value: {on: [...], off: [...]}; items
// that are not texts are skipped, anything else gives empty sets.
ConnectionSwitches session_connection_switches(const std::optional<Json>& value);
// Only a literal false in "/policy/defaultOn" turns a connection off.
bool connection_default_on(const Json& c);
// On when switched on, or on by default and not switched off.
bool connection_is_on(std::string_view id, bool default_on, const ConnectionSwitches& switches);

// A session's space: (team id, team name), or ("personal", "Personal").
std::pair<std::string, std::string> team_session_space(const Session& session);

// `^(tc|cn)_[0-9a-f]{16}$`
bool is_connection_id(std::string_view id);

}  // namespace ax
