// The connector family of the API: the three endpoints of a session's
// helper commands, tried first and only for requests made on this computer,
// and the answers that tell an older screen that the one connector of
// earlier versions moved to per-space settings. Other paths of the family
// are left to the caller (nullopt).
//
// Thread safety: any number of requests at once.
#pragma once

#include <optional>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "connectors/session_endpoints.hpp"

namespace ax {

struct ConnectorRequest {
  std::string method;
  std::string path;  // without the query
  bool device = false;  // carried x-pelorcast-device: relayed from a paired screen
  Json body;
};

// POST /api/connector/headers, /api/connector/hook, /api/connector/aws (403
// {"error":"local_only"} for a relayed request); GET /api/connector (200
// "gone": true); every other method or path at /api/connector and below:
// 410 "gone".
Task<std::optional<Answer>> handle_connector_routes(const ConnectorRequest& request,
                                                    const SessionEndpointHooks& hooks);

}  // namespace ax
