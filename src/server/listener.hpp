// The host's TCP listener: bound on 127.0.0.1 (every IPv4 interface in LAN
// mode) at the shared state's port. Every accepted connection is served by
// `serve_http_connection` (the front door behind it) with the shared state's
// host view, so every method and path reaches the front door. Connections
// are handed in turn to the connection threads (connection_threads.hpp),
// each served on its thread's io_context without a strand, and all of them
// share the one cap on screens' unsent socket output (screen_output.hpp).
//
// When the process runs out of descriptors, an idle connection or socket is
// closed to make room: a quiet one before one moving bytes, and a screen
// that answers pings last (see IdleConnections, connection_ends.hpp).
//
// The listener stops accepting when the shared state's stop signal is set;
// connections already open are served on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"

namespace ax {

class SharedState;

// Binds, writes the bound port into the state and starts the accepting task
// on the calling coroutine's executor. The state's host view must be set.
// Error code "bind_failed" whose message is the system's text ("Address
// already in use").
Task<Result<std::uint16_t>> bind_and_serve(std::shared_ptr<SharedState> state);

// "http://127.0.0.1:<port>/?t=<token>"
std::string start_url(std::uint16_t port, const std::string& token);
// LAN mode's URLs: one per distinct IPv4 interface address outside
// 127.0.0.0/8, in the order the system lists them.
std::vector<std::string> lan_urls(std::uint16_t port, const std::string& token);
// The address part of the above, from a list of dotted IPv4 texts.
std::vector<std::string> distinct_lan_addresses(const std::vector<std::string>& addresses);

}  // namespace ax
