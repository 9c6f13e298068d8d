// Serving one accepted TCP connection: requests are read one after another
// on the same connection (keep-alive), each handed to the front door with
// its body read only when the front door asks for it and only up to the
// limit it names; answers are written back in order; a request the front
// door upgrades becomes a WebSocket served by the handler it chose.
//
// Thread safety: one task per connection; the connection's socket runs on
// a strand of its own, so the WebSocket's reader and writer never overlap.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/blocking.hpp"
#include "server/host_view.hpp"

namespace ax {

// Ends when the peer closes, a read times out or fails, or a request cannot
// be parsed (answered 400 first). Never throws.
Task<void> serve_http_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostView> host);

}  // namespace ax
