// The connector family of the API: the three endpoints of a session's
// helper commands, tried first and only for requests made on this computer;
// the answers that tell an older screen that the one connector of earlier
// versions moved to per-space settings; connecting a product for another
// computer (/api/agent/connectors/connect, flow, cancel); a space's
// connectors (GET /api/connectors?space=), the connector settings (PUT
// /api/connectors/settings) and a product's routes
// (/api/connectors/<space>/<product>[/connect|cancel|disconnect]; PUT
// adopts a grant handed over by another computer). Other paths: 404
// "no_route".
//
// Thread safety: any number of requests at once.
#pragma once

#include <optional>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/query_string.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/session_endpoints.hpp"

namespace ax {

struct ConnectorRequest {
  std::string method;
  std::string path;  // without the query
  bool device = false;  // carried x-pelorcast-device: relayed from a paired screen
  Json body;
  QueryMap query;
};

// POST /api/connector/headers, /api/connector/hook, /api/connector/aws (403
// {"error":"local_only"} for a relayed request); GET /api/connector (200
// "gone": true); every other method or path at /api/connector and below:
// 410 "gone". The rest needs `state` (nullopt while it is null).
Task<std::optional<Answer>> handle_connector_routes(const ConnectorRequest& request,
                                                    const SessionEndpointHooks& hooks,
                                                    std::shared_ptr<ConnectorState> state = nullptr);

}  // namespace ax
