// Listening sockets opened close-on-exec from the start, and connections
// accepted close-on-exec (accept4), so no child the host starts ever holds
// a port or a peer's connection.
//
// Include only in the .cpp files that run a listener (it pulls in Asio's
// socket headers).
//
// Thread safety: as the acceptor's own (use it on one strand).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace ax {

// Opens, binds (with SO_REUSEADDR when asked) and listens, non-blocking.
boost::system::error_code open_cloexec_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                                const boost::asio::ip::tcp::endpoint& endpoint, bool reuse_address);

// One waiting connection into `socket`. A connection that went away before
// it was taken, or a spurious wake-up, gives would_block: wait again.
boost::system::error_code accept_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                         boost::asio::ip::tcp::socket& socket);

}  // namespace ax
