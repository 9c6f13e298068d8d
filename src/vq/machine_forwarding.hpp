// Screens' requests and sockets forwarded to the host of one of the
// person's machines along the machine's road (this computer over
// loopback, the machine's tunnel). /m/<machine>/api/... is sent there
// (request_machine_host) and answered with the machine host's status and
// body as JSON, or its 503 (machine_unreachable, starting);
// /m/<machine>/ws/... opens the same path there and pipes the two sockets
// until one side ends. A request that came from another device is never
// sent on through the relay.
//
// A road that is not there, or a socket the machine's host does not open,
// closes the screen's socket with 1011 and the sentence (cut to 120
// bytes). Messages pass unchanged both ways; a close passes on with its
// code and reason, or with 1011 when its code is missing, below 1000,
// above 4999, 1005 or 1006.
//
// Thread safety: the handler runs in its socket's task; it holds the
// host's state only weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/blocking.hpp"
#include "server/host_view.hpp"
#include "server/websocket.hpp"

namespace ax {

// The code a close passes on with (none: the peer sent no close frame).
std::uint16_t forwarded_close_code(const std::optional<SocketClose>& close);

// Pipes the two sockets both ways until both have ended.
Task<void> pipe_sockets(std::shared_ptr<WebSocketConnection> a, std::shared_ptr<WebSocketConnection> b);

// Installs the /m/<machine>/api/... forwarder and /m/<machine>/ws/...
// socket handler.
void install_machine_forwarding(HostView& view, std::weak_ptr<SharedState> state);

}  // namespace ax
