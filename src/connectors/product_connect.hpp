// Connecting one of the maker's products in a space: its MCP address for
// the space, adopting a grant as the space's connection (from this
// computer's browser return or handed over by another computer), its
// current access token, the connect flows with their loopback listeners
// and 600-second limit, and the pages the browser sees when it comes back.
//
// Thread safety: any number of calls at once; the shared state's locks are
// never held across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/callback_server.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/oauth_flow.hpp"

namespace ax {

// OstrinaDB: its loopback address on its current port; LumenPost: its
// address; Vellichord: the per-space address while the service serves
// them (asked at most every 10 minutes, a failed probe after 1 minute,
// through the state's probes), else the plain base. "not_read" when
// OstrinaDB's port is not known (ostrinadb_port).
Task<Result<std::string>> connector_mcp_url(ConnectorState& state, std::string space, std::string product);

// Vellichord's address for the space as the last probe found it, without
// waiting (none while no probe has ended), and that probe's look; a probe
// starts in the background when what it found no longer holds.
struct ListedAddress {
  std::optional<std::string> url;
  ProbeLook look;
};
ListedAddress vellichord_listed_url(ConnectorState& state, const std::string& space);

// Checks the grant, stores it sealed as the space's connection, proves it
// with a first access token, revokes an older grant with another refresh
// token and announces the change: the connection's status, or the sentence
// ("bad_grant"). A failure leaves the earlier connection as it was.
Task<Result<Json>> adopt_connection_grant(ConnectorState& state, std::string space, std::string product, Json grant);

// A current token of the space's connection of the product.
Task<AccessTokenOutcome> product_access_token(ConnectorState& state, std::string space, std::string service);
// For "vlch"/"otrn": {"resource","accessToken","expiresAt"}, {"ended":true}
// when the grant ended, nullopt otherwise.
Task<std::optional<Json>> connector_token_for_server(ConnectorState& state, std::string server, std::string space);

// What a session of a space is handed of the space's product connections:
// grants ({"server","resource","accessToken","expiresAt","space",
// "spaceName"}) and notes ({"name","note"}) for the ones it can't use.
struct SessionGrants {
  Json grants = Json::array();
  Json notes = Json::array();
};
// Vellichord and OstrinaDB (LumenPost is never handed) of the space, each
// with a current token. OstrinaDB runs on this computer: a session
// elsewhere, or a grant for a port it no longer listens on, gets a note
// instead. A non-empty `space_name` is remembered for the space.
Task<SessionGrants> connector_session_grants(ConnectorState& state, std::string space, std::string space_name,
                                             bool local);

// The route steps of a connect: {url} or an error answer. `computer` names
// the installation on the site.
Task<Answer> connect_product_here(ConnectorState& state, std::string space, std::string product,
                                  std::string computer);
Task<Answer> connect_product_for_host(ConnectorState& state, Json body);
// Cancels the flow, revokes and deletes the connection, announces it.
Task<void> disconnect_product(ConnectorState& state, std::string space, std::string product);

}  // namespace ax
