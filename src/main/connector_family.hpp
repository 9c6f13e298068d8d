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

void install_connector_routes(HostView& view, const SessionEndpointHooks& hooks,
                              std::shared_ptr<ConnectorState> state = nullptr);
// The host's: runs are found through the sessions' run tokens.
void install_connector_routes(HostView& view, const SessionsContext& sessions, std::shared_ptr<ConnectorState> state);

}  // namespace ax
