// Turning a fresh shared state into a serving host: binds the listener and
// serves at once, then builds the long-lived components into their slots
// (readers cope with slots still empty), and forms the start URLs.
//
// Before the bind: every route family is installed (each answers 503
// "starting" until its component is in its slot), then the account, remote
// access, the agent-host registry and the link callbacks made from it, the
// share and hand-over components, the connectors' state with its link to
// other computers (set_host_link), the move of older login profiles into
// Claude accounts, and the hooks of the components made so far
// (install_host_hooks). After it, in order: the sessions and pages stores,
// the one TaskStore, the pages service, the secrets service, the
// connection vault, the team connections, and the hourly idle sweep.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"

namespace ax {

class SharedState;

struct ServerStart {
  std::string start_url;              // http://127.0.0.1:<port>/?t=<token>
  std::vector<std::string> lan_urls;  // LAN mode only
};

// Fails (the error's message is the text for "Error: ...") when the listener
// cannot be bound or a store or vault cannot be opened.
Task<Result<ServerStart>> start_host_server(std::shared_ptr<SharedState> state);

}  // namespace ax
