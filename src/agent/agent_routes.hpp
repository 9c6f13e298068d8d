// The agent-host routes of this computer's screens:
//   GET    /api/agent                           this computer as a screen:
//          {"device": {id, name, platform, fingerprint, fingerprintDigits},
//           "relay", "mount", "signedIn", "selfHostId"}
//   GET    /api/agent/shared                    {"shared": []} (+ "signedIn":
//          false); publishes this computer when somebody is signed in
//   GET    /api/agent/hosts                     the person's computers on the
//          relay with what this one knows of them, the legacy devices and
//          the relay's user
//   POST   /api/agent/hosts/<id>/pair           {"name"?}: a new pairing
//   (other) /api/agent/hosts/<id>/pair          its status with "error"
//   POST   /api/agent/hosts/<id>/pair/confirm   the person saw the same code
//   POST   /api/agent/hosts/<id>/pair/cancel    the person gave up
//   DELETE /api/agent/hosts/<id>                the computer forgotten here
// A pairing's status is {"status","state","code"} (+ "error"); a host
// without a pairing answers 404 "no_pairing". Host ids are 6 to 64
// characters of [A-Za-z0-9_-]; anything else under /api/agent is 404
// "no_route". A failure is answered with its status (else 502) and
// {"error": code (else "agent"), "message"}.
//
// Thread safety: the handler may run on any number of requests at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "remote_kit/screen_link.hpp"
#include "server/host_view.hpp"

namespace ax {

class AgentHosts;

// One request of the table above; a failure is the caller's to answer.
Task<remote_kit::LinkResult<ApiAnswer>> route_agent_hosts(std::shared_ptr<AgentHosts> hosts, std::string method,
                                                          std::string path, Json body);
// {"error": code or "agent", "message"} with the status, else 502.
ApiAnswer agent_failure_answer(const remote_kit::LinkError& failure);

// The registry is looked up per request; none yet: 503 "starting".
void install_agent_routes(HostView& view, std::function<std::shared_ptr<AgentHosts>()> hosts);

}  // namespace ax
