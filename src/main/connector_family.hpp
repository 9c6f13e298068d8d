// Installs the connector family of the API (`/api/connector...`,
// `/api/connectors...`, `/api/agent/connector...`): the request as the
// connector routes read it (its query, whether it was relayed from a paired
// screen: the header x-pelorcast-device) on the host's one ConnectorState.
//
// Thread safety: any number of requests at once.
#pragma once

#include <memory>

#include "server/host_view.hpp"

namespace ax {

struct SessionEndpointHooks;  // connectors/session_endpoints.hpp
struct SessionsContext;       // sessions/run_preparation.hpp
class ConnectorState;         // connectors/connector_state.hpp
class SharedState;            // server/shared_state.hpp

void install_connector_routes(HostView& view, const SessionEndpointHooks& hooks,
                              std::shared_ptr<ConnectorState> state = nullptr);
// The host's: runs are found through the sessions' run tokens, and the
// secrets a connection's headers name through the state's
// connection-secrets slot.
void install_connector_routes(HostView& view, const SessionsContext& sessions, std::shared_ptr<ConnectorState> state,
                              std::weak_ptr<SharedState> shared);

// What the cross-machine service takes of the connectors, once both are in
// their slots: a session's run options get its space's product grants and
// notes (connector_session_grants), and a session's "connector_token" ask
// for "vlch" or "otrn" is answered with its space's current token
// (connector_token_for_server). Does nothing while either slot is empty.
void set_connector_sources(SharedState& state);

}  // namespace ax
