// Installs the connector family of the API (`/api/connector...`,
// `/api/connectors...`, `/api/agent/connector...`): the request as the
// connector routes read it, with whether it was relayed from a paired
// screen (the header x-pelorcast-device). Paths the routes do not answer
// get "no_route".
//
// Thread safety: any number of requests at once.
#pragma once

#include "server/host_view.hpp"

namespace ax {

struct SessionEndpointHooks;  // connectors/session_endpoints.hpp
struct SessionsContext;       // sessions/run_preparation.hpp

void install_connector_routes(HostView& view, const SessionEndpointHooks& hooks);
// The host's: runs are found through the sessions' run tokens.
void install_connector_routes(HostView& view, const SessionsContext& sessions);

}  // namespace ax
