#include "pipe/tcp_pipe.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async_signal.hpp"
#include "common/first_of.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using remote_kit::SocketMessage;

constexpr std::size_t kReadPiece = 64u << 10;

// How one direction ended: the close to send toward the socket, if any.
using Ending = std::optional<SocketMessage>;

SocketMessage port_closed() { return SocketMessage::close(1011, "port closed"); }

Task<Ending> tcp_to_socket(tcp::socket& stream, const remote_kit::SocketSender& toward) {
  for (;;) {
    co_await toward.room();
    boost::system::error_code ec;
    std::string piece = co_await read_tcp_piece(stream, ec);
    if (!piece.empty() && !toward.send(SocketMessage::binary(std::move(piece)))) co_return SocketMessage::close(1000);
    if (ec == asio::error::eof) co_return SocketMessage::close(1000);
    if (ec) co_return port_closed();
  }
}

Task<Ending> socket_to_tcp(tcp::socket& stream, const remote_kit::SocketReceiver& from) {
  for (;;) {
    std::optional<SocketMessage> message = co_await from.next();
    if (!message || message->is_close()) co_return std::nullopt;
    if (!message->is_binary() || message->data.empty()) continue;
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(message->data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return port_closed();
  }
}

// The connection and the end of the socket's reader, shared by the pipe
// and the reader's task.
struct BytePipe {
  explicit BytePipe(tcp::socket s) : stream(std::move(s)) {}
  tcp::socket stream;
  Watch<bool> reader_done{false};
  bool write_failed = false;
};

// The socket's bytes to the connection until the socket ends or a write
// fails; then the connection's read is ended.
Task<void> byte_socket_to_tcp(std::shared_ptr<remote_kit::ByteSocket> socket, std::shared_ptr<BytePipe> pipe) {
  std::vector<char> buf(kReadPiece);
  for (;;) {
    std::size_t n = co_await socket->receive_some(buf);
    if (n == 0) break;
    boost::system::error_code ec;
    co_await asio::async_write(pipe->stream, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      pipe->write_failed = true;
      break;
    }
  }
  boost::system::error_code ignored;
  pipe->stream.cancel(ignored);
  pipe->reader_done.set(true);
}

}  // namespace

Task<void> pipe_tcp_to_byte_socket(tcp::socket stream, std::shared_ptr<remote_kit::ByteSocket> socket) {
  auto pipe = std::make_shared<BytePipe>(std::move(stream));
  asio::co_spawn(co_await asio::this_coro::executor, byte_socket_to_tcp(socket, pipe), asio::detached);
  // Only this direction writes to the socket, so its close never meets a
  // send under way.
  Ending ending;
  for (;;) {
    boost::system::error_code ec;
    std::string piece = co_await read_tcp_piece(pipe->stream, ec);
    if (pipe->reader_done.get()) break;
    if (!piece.empty() && !co_await socket->send(std::move(piece))) break;
    if (ec == asio::error::eof) ending = SocketMessage::close(1000);
    else if (ec) ending = port_closed();
    if (ec) break;
  }
  if (pipe->reader_done.get() && pipe->write_failed) ending = port_closed();
  boost::system::error_code ignored;
  pipe->stream.shutdown(tcp::socket::shutdown_send, ignored);
  pipe->stream.close(ignored);
  if (ending) co_await socket->close(*ending->code, std::move(ending->data));
  co_await pipe->reader_done.wait_until([](bool done) { return done; });
}

Task<void> pipe_tcp_to_websocket(tcp::socket stream, remote_kit::SocketSender toward, remote_kit::SocketReceiver from) {
  auto ended = co_await first_of(tcp_to_socket(stream, toward), socket_to_tcp(stream, from));
  Ending ending = ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
  if (ending) toward.send(std::move(*ending));
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

Task<std::string> read_tcp_piece(tcp::socket& stream, boost::system::error_code& ec) {
  std::string piece;
  piece.resize_and_overwrite(kReadPiece, [](char*, std::size_t n) { return n; });
  std::size_t n = co_await stream.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
  if (n < kReadPiece / 2) co_return std::string(piece.data(), n);
  piece.resize(n);
  co_return piece;
}

Task<bool> connect_loopback_port(tcp::socket& socket, std::uint16_t port) {
  const std::array<asio::ip::address, 2> addresses{asio::ip::address(asio::ip::address_v4::loopback()),
                                                   asio::ip::address(asio::ip::address_v6::loopback())};
  for (const auto& address : addresses) {
    boost::system::error_code ec;
    socket = tcp::socket(socket.get_executor());
    co_await socket.async_connect(tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;
  }
  co_return false;
}

}  // namespace ax
