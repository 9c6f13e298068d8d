// A session's run options: the one JSON object sent with every request
// that makes a session's host start or take over a run (the agent choice,
// a custom profile with its secret for another machine, the browser, the
// connectors and connection notes, the event link, the secrets its MCP
// servers need). Everything in it comes from this computer; the session's
// host uses only what it is given.
//
// The services it draws on start at their own pace and are reached through
// `RunOptionSources`, held by the cross-machine service; a source that is
// not there yet leaves its keys out. The object carries secrets: it is
// never logged.
//
// Thread safety: the sources are copied out under the service's lock and
// called after it is let go; the builders run inside the caller's task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "browser/browser_choice.hpp"
#include "common/agent_choice.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "models/run_profile.hpp"
#include "models/space_team.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// What a connectors source answers: entries (objects) and notes.
struct ConnectorGrant {
  Json entries = Json::array();
  Json notes = Json::array();
};


// The services run options draw on; each empty until its subsystem starts.
struct RunOptionSources {
  // The space's connectors: (space id or "personal", its display name,
  // whether the session runs on this computer).
  std::function<Task<ConnectorGrant>(std::string space_id, std::string space_name, bool local)> space_connectors;
  // The session's own connections: (the session, whether it runs here).
  std::function<Task<ConnectorGrant>(Session session, bool local)> session_connections;
  // Whether the event service links the space ("personal" or a team id).
  std::function<Task<bool>(std::string space_id)> events_linked;
  // The secrets the named MCP servers need, for the session: an object
  // name -> {"value", "domains"} (empty for none).
  std::function<Task<Json>(Session session, Json servers)> mcp_secrets;
  // The session browser's settings; "not_read" when browser.json could not
  // be read (no run takes the defaults in place of the person's choice).
  std::function<Task<Result<BrowserSettings>>()> browser;
  // The ids of the space's Claude accounts signed in on this computer
  // (none: not known, or the host is stopping).
  std::function<Task<std::optional<std::set<std::string>>>(std::optional<SpaceRef> space)> signed_in_accounts;
};

// A session's space as the model settings take it (none: personal).
std::optional<SpaceTeam> space_team_of(const std::optional<SpaceRef>& space);

// {"agent"[,"agentSpace"][,"agentProfile","agentSecret"]}: the agent part.
// The profile and its secret go only to another machine, and only for a
// profile of the space with a base URL whose secret reads. "not_read" when
// models.json could not be read for another machine's run: it is sent no
// choice in place of the person's. With `read`, the profile is taken from
// that read of models.json (the one the choice was made from), not read
// again.
Task<Result<Json>> agent_options_for_host(std::shared_ptr<VqState> vq, std::string machine_id, AgentChoice choice,
                                          std::optional<SpaceRef> space, std::optional<SpaceFiles> read = std::nullopt);

// The whole object for the session with `choice`, for a request with this
// context ({device, deviceName, ownWindow}). Fails only as
// agent_options_for_host does: any other part whose source is missing or
// fails is left out. `read` as agent_options_for_host takes it.
Task<Result<Json>> build_run_options(std::shared_ptr<VqState> vq, Session session, AgentChoice choice, Json context,
                                     std::optional<SpaceFiles> read = std::nullopt);

// "url:<base URL>", else "config:<folder>", else "login" for the profile
// of that name in the space; the name itself when the space has none.
// Blocks (models.json): "not_read" when it could not be read.
Result<std::string> session_identity_label(const VqState& vq, const std::string& profile,
                                           const std::optional<SpaceRef>& space);
// The same from a read of models.json already made.
std::string session_identity_in(const SpaceFiles& read, const std::string& profile);
// The same from what was last read whole of models.json while it cannot be
// read, for a record that keeps the person's own choice.
std::string shown_identity_label(const VqState& vq, const std::string& profile, const std::optional<SpaceRef>& space);

}  // namespace ax
