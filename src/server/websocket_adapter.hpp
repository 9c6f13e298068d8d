// The WebSocket a connection becomes once the front door upgrades it:
// the handshake, then the handler the front door chose, served on the
// connection's strand (or thread) with a writer of its own. Outgoing
// messages wait in a queue behind a lock and go out gathered into as few
// socket writes as they have frames (gathering_stream.hpp); each socket
// counts its unsent output in its own limit and in every screen's cap
// (screen_output.hpp), and while it waits for its peer's next message it
// is among the idle connections that may be shed (connection_ends.hpp).
//
// Thread safety: as WebSocketConnection (websocket.hpp).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/blocking.hpp"
#include "server/front_door.hpp"
#include "server/http_types.hpp"

namespace ax {

class IdleMembership;   // server/connection_ends.hpp
class ScreenOutputCap;  // server/screen_output.hpp

// Serves `socket` as the WebSocket `request` asked for, with the handler
// of `upgrade`, until the handler has ended and the socket has closed.
// `cap` and `idle` may be null.
Task<void> serve_websocket(boost::asio::ip::tcp::socket socket, const IncomingRequest& request, SocketUpgrade upgrade,
                           std::shared_ptr<ScreenOutputCap> cap, std::shared_ptr<IdleMembership> idle);

}  // namespace ax
