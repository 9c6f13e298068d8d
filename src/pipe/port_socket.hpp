// A screen's WebSocket at /ws/port/<p> piped to TCP port p on this computer
// (install_port_socket puts it in the front door's port road): the bytes of
// the screen's binary messages go to the port, the port's bytes come back
// as binary messages; text messages are dropped. The port is tried on
// 127.0.0.1 first, then on ::1. The socket closes 1000 when the port ends
// its side normally, 1011 "port closed" when nothing listens there or the
// connection fails; the port's connection ends when the screen's socket
// does.
#pragma once

#include <cstdint>
#include <memory>

#include "common/blocking.hpp"
#include "server/websocket.hpp"

namespace ax {

class HostView;

// Pipes `socket` to `port` until either side ends.
Task<void> serve_port_socket(std::shared_ptr<WebSocketConnection> socket, std::uint16_t port);

// Installs serve_port_socket as the handler of the front door's port road.
void install_port_socket(HostView& view);

}  // namespace ax
