// What sessions and screens see of a team's connections: the entries a
// session's run gets for the team connections switched on for it (MCP
// servers with the credential in their headers, AWS profiles) with a note
// for each one it cannot use here right now, and the team's rows of the
// connection list beside the person's own.
//
// Thread safety: reads the cache, the vault's rows and the sign-in state
// through their own locks; pure otherwise.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

inline constexpr std::int64_t kTeamMcpEntryMs = 43200000;  // 12 hours

struct TeamRunConnections {
  Json entries = Json::array();
  Json notes = Json::array();
};

// {name, kind: "connection", note}
Json connection_note(const std::string& name, const std::string& sentence);

// The team connections of the session's team that are on for it, given
// the names of the person's own connections in the space. Empty lists
// when there is no team view. A record whose address is not https (or
// http to this computer) or whose header is not a plain header name gets
// no entry: its credential is not sent.
Task<TeamRunConnections> session_team_connection_entries(std::shared_ptr<TeamConnections> teams, Session session,
                                                         std::set<std::string> own_names);

// The team's answer to a session's "connector_token" ask for one MCP
// server: {resource, headers, expiresAt (12 hours on)} of the team
// connection of that name that is on for the session and may be used;
// {ended: true} when there is none, it is off, not the person's to use or
// paused (a personal space has none); none when the team's list can't be
// had, the connection is an AWS one or this computer has no credential
// for it (or may not send it).
Task<std::optional<Json>> team_connector_token(std::shared_ptr<TeamConnections> teams, Session session,
                                               std::string server);

// The AWS "use" sentence of the connection list.
struct AwsUseDetails {
  std::string account;
  std::string role;
  std::string region;
  std::optional<std::string> write_role;
  bool mcp = false;
};
std::string aws_connection_use_text(const std::string& name, const AwsUseDetails& aws);

struct TeamListContext {
  std::string team;
  std::string team_name;
  ConnectionSwitches switches;
  bool paused_all = false;
  std::string uid;
  std::vector<SecretRow> rows;
  CatalogLookup catalog;
  // "signed-in", "ended" or "none" for (uid, team, start URL).
  std::function<std::string(const std::string&, const std::string&, const std::string&)> aws_sign_in_state;
};
// One row of the connection list for every record the person may use.
Json team_connection_list_entries(const Json& records, const TeamListContext& context);

// The team rows of the session's connection list: the records of its
// team's answer (at most 5 s old, else asked again, else the stale one),
// with the session's switches; [] in the personal space or without an
// answer.
Task<Json> session_team_list_entries(std::shared_ptr<TeamConnections> teams, Session session);

}  // namespace ax
