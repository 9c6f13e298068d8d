// The agent-host routes of this computer's screens:
//   POST   /api/agent/hosts/<id>/pair           {"name"?}: a new pairing
//   GET    /api/agent/hosts/<id>/pair           its status with "error"
//   POST   /api/agent/hosts/<id>/pair/confirm   the person saw the same code
//   POST   /api/agent/hosts/<id>/pair/cancel    the person gave up
//   DELETE /api/agent/hosts/<id>                the computer forgotten here
// A pairing's status is {"status","state","code"} (+ "error"); a host
// without a pairing answers 404 "no_pairing". Host ids are 6 to 64
// characters of [A-Za-z0-9_-]; anything else under /api/agent is 404
// "no_route".
//
// Thread safety: the handler may run on any number of requests at once.
#pragma once

#include <functional>
#include <memory>

#include "server/host_view.hpp"

namespace ax {

class AgentHosts;

// The registry is looked up per request; none yet: 503 "starting".
void install_agent_routes(HostView& view, std::function<std::shared_ptr<AgentHosts>()> hosts);

}  // namespace ax
