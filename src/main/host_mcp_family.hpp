// The host's own MCP endpoints installed into the front door: /mcp (the
// tool server of the runs, who are known by their run tokens), /mcp/held
// and /mcp/browser (the session browser's server, 503 "starting" until the
// browser service is in its slot).
//
// Thread safety: installed once at start-up; the handlers serve any number
// of requests at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class SharedState;
class SessionRun;
struct SessionsContext;

void install_host_mcp_routes(HostView& view, std::weak_ptr<SharedState> state, const SessionsContext& sessions);

}  // namespace ax
