// WebSockets this host opens itself: to the host of a machine through its
// tunnel, or to this host over loopback. The socket is the library's
// client socket (remote_kit/socket.hpp: its queues) behind the same WebSocketConnection the front door gives socket
// handlers, so a forward pipes one into the other. Dropping it without a
// close closes it without a code.
//
// Thread safety: send_text, send_shared, close and the getters may be
// called from any thread; receive by one reader at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "server/http_types.hpp"
#include "server/websocket.hpp"

namespace ax::remote_kit {
struct OpenedSocket;
}

namespace ax {

// The open socket, or a sentence saying why it could not be opened (the
// peer's refusal with its status, a connection failure, the time limit).
using OpenedSocket = std::expected<std::shared_ptr<WebSocketConnection>, std::string>;

// The largest message a socket to another host takes: a forwarded
// session's snapshot or file may be large.
inline constexpr std::size_t kClientMessageLimit = 64u << 20;

// Connects to host:port and opens the WebSocket at `target` (path and
// query) with `headers` added to the handshake, within `limit`; the reader
// takes messages of up to `message_limit` bytes, and waits while what came
// and is not yet received holds more than `incoming_room` (the library's
// queue room unless given).
Task<OpenedSocket> open_client_websocket(std::string host, std::uint16_t port, std::string target,
                                         HeaderList headers,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                                         std::size_t message_limit = kClientMessageLimit,
                                         std::size_t incoming_room = 0);

// The library's queues of a socket (or of a pipe through a link) seen
// through the front door's socket interface.
std::shared_ptr<WebSocketConnection> queued_client_socket(remote_kit::OpenedSocket opened);

}  // namespace ax
