// The single entry of every /api/ request that passed the front door's
// guards: the route table in its fixed order, the host summary, and the
// hand-over to the route families.
//
// Thread safety: dispatch_api runs on many tasks at once; it keeps no state
// (host_summary_answer keeps its answer per thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/host_view.hpp"

namespace ax {

// Which row of the table takes a request, and what the row captured.
struct ApiRouteMatch {
  ApiFamily family;
  std::vector<std::string> captures;
  bool no_app = false;  // /api/app/windows... while the desktop app is away
};

// The table alone, without running anything. Rows whose method does not
// match are passed over; what nothing takes falls to the models and
// accounts family, then to the sessions family.
ApiRouteMatch match_api_route(std::string_view method, std::string_view path, const HostView& host);

// Always an answer: a family that is not installed, and a request that no
// family takes, get 404 {"error":"no_route"}. The request stays the
// caller's (its body's tree with it, unless a route took it).
Task<ApiAnswer> dispatch_api(HostView& host, ApiRequest& request);

// {hostname, platform, home, version, lan, insecureLan, port}.
Json host_summary(const HostView& host);
// GET /api/host, the table's row of the summary.
bool is_host_summary_request(std::string_view method, std::string_view path);
// The summary's answer as the front door sends it. The computer's name and
// home are read once (HostView::identity), so only the port and the LAN
// setting change it: each thread keeps the answer it made and makes it
// again when either has changed (or for another host's name or home).
HttpAnswer host_summary_answer(const HostView& host);

}  // namespace ax
