// A TCP connection piped to a socket pair (socket_pipes.hpp), from the
// side that opened the socket with `ends=1` (port_ends.hpp): the
// connection's bytes go out as binary messages of at most 64 KiB, waiting
// while the socket has kPipeRoomBytes queued; the bytes of binary messages that
// come in are written to the connection in full, other text than the
// serving side's words dropped. When that side carries ends, the
// connection's normal end says "end" and the other way goes on; the other
// side's "end" shuts the connection's sending side; the second end closes
// the socket 1000. With an older side the connection's normal end closes
// the socket 1000 at once. A failed read or write closes it 1011 "port
// closed"; a close from the socket, or the end of its queue, ends the pipe
// without a word. The connection is shut and closed when the pipe ends.
//
// Include only in the .cpp files that pipe (it pulls in Asio's socket
// headers).
//
// Thread safety: run the pipe on one strand (or a one-thread context);
// the connection is touched only there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/blocking.hpp"
#include "remote_kit/socket.hpp"

namespace ax {

Task<void> pipe_tcp_to_websocket(boost::asio::ip::tcp::socket stream, remote_kit::SocketSender toward,
                                 remote_kit::SocketReceiver from);

// The same by the same rules for a socket read and written straight, with
// no queue between: each piece of the connection is written to the socket
// before the next is read, each piece of the socket to the connection
// before the next is read, so a slow side holds the other back. Run it on
// the executor the socket was opened on.
Task<void> pipe_tcp_to_byte_socket(boost::asio::ip::tcp::socket stream, std::shared_ptr<remote_kit::ByteSocket> socket);

// The next bytes of `stream`, at most 64 KiB, read straight into the
// string given back; a short read is given in a string of its own size,
// so a queue of small pieces holds no unused room. Empty with `ec` set
// at the end or on a failure.
Task<std::string> read_tcp_piece(boost::asio::ip::tcp::socket& stream, boost::system::error_code& ec);

// Connects `socket` to `port` on 127.0.0.1, else on ::1; false when
// neither answers.
Task<bool> connect_loopback_port(boost::asio::ip::tcp::socket& socket, std::uint16_t port);

}  // namespace ax
