// Turning a fresh shared state into a serving host: binds the listener and
// serves at once, then builds the long-lived components into their slots
// (readers cope with slots still empty), and forms the start URLs.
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
