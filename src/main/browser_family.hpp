// The session browser on the running host: its MCP server in
// SharedState::browser_mcp (the /mcp/browser road answers 503 "starting"
// until then), the /api/browser family, and the browser settings the
// cross-machine service reads for every run's options.
//
// Thread safety: installed once at start-up.
#pragma once

#include <memory>

#include "common/blocking.hpp"
#include "server/host_view.hpp"

namespace ax {

class SharedState;
struct SessionsContext;

Task<void> install_browser_routes(HostView& view, std::shared_ptr<SharedState> state, const SessionsContext& sessions);

// Runs started from now on take the browser settings of browser.json.
void set_browser_run_source(SharedState& state);

}  // namespace ax
