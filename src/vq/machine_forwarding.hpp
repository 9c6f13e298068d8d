// Screens' requests and sockets forwarded to the host of one of the
// person's machines along the machine's road (this computer over
// loopback, the machine's tunnel). /m/<machine>/api/... is sent there
// (request_machine_host) and answered with the machine host's status and
// body as JSON, or its 503 (machine_unreachable, starting);
// /m/<machine>/ws/... opens the same path there and bridges the two
// sockets until one side ends (bridge_websockets). A request that came from another device is never
// sent on through the relay.
//
// A road that is not there, or a socket the machine's host does not open,
// closes the screen's socket with 1011 and the sentence (cut to 120
// bytes). Text and binary messages pass unchanged both ways; a close
// passes on with its code and reason, or with 1011 when its code is
// missing, below 1000, above 4999, 1005 or 1006, and a side that ended
// without a close makes the other close 1011.
//
// Requests and sockets under /r/<host>/... go the same way to a computer
// this host is paired with as a screen, over its link (the link callbacks
// the agent-host registry fills at start-up): 503 starting until they are
// there, the link's failure with its status (else 502) and code (else
// "relay") otherwise (409 not_paired for a computer not paired here). Its
// answers pass with their status, body and content type and carry
// X-Content-Type-Options: nosniff and Content-Security-Policy: sandbox.
//
// Thread safety: the handler runs in its socket's task; it holds the
// host's state only weakly.
#pragma once

#include <cstdint>
#include <memory>

#include "common/blocking.hpp"
#include "server/host_view.hpp"
#include "server/websocket.hpp"

namespace ax {

// Installs the /m/<machine>/api/... forwarder and /m/<machine>/ws/...
// socket handler.
void install_machine_forwarding(HostView& view, std::weak_ptr<SharedState> state);
// Installs the /r/<host>/api/... forwarder and /r/<host>/ws/... socket
// handler.
void install_relay_forwarding(HostView& view, std::weak_ptr<SharedState> state);

}  // namespace ax
