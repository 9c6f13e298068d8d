// A screen's WebSocket at /ws/port/<p> piped to TCP port p on this computer
// (install_port_socket puts it in the front door's port road): the bytes of
// the screen's binary messages go to the port as they come, a message's
// first frames before the rest has come, and the port's bytes come back as
// binary messages of at most 64 KiB; text messages are dropped. Each
// direction holds the other back: the socket is read only once its last
// piece is written to the port, and the port only while the socket has
// less than kPipeRoomBytes (two pieces) unsent, so a screen that stops
// reading holds the port back through TCP's own flow control. The port is tried on 127.0.0.1 first, then on
// ::1. The socket closes 1000 when the port ends its side normally, 1011
// "port closed" when nothing listens there or the connection fails; the
// port's connection ends when the screen's socket does. A screen that asks
// with `ends=1` has each direction's end carried on its own: "ends" first,
// "end" either way, the close once both have ended (pipe/port_ends.hpp).
//
// Thread safety: run serve_port_socket on a strand (or a one-thread
// context): its two directions share the port's connection there.
#pragma once

#include <cstdint>
#include <memory>

#include "common/blocking.hpp"
#include "server/websocket.hpp"

namespace ax {

class HostView;

// Pipes `socket` to `port` until both sides have ended, each direction's
// end carried on its own when the opener `asked` (pipe/port_ends.hpp);
// else until either side ends.
Task<void> serve_port_socket(std::shared_ptr<WebSocketConnection> socket, std::uint16_t port, bool asked);

// Installs serve_port_socket as the handler of the front door's port road.
void install_port_socket(HostView& view);

}  // namespace ax
