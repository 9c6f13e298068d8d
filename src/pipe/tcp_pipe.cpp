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
#include "pipe/port_ends.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using remote_kit::SocketMessage;

constexpr std::size_t kReadPiece = 64u << 10;

SocketMessage port_closed() { return SocketMessage::close(1011, "port closed"); }

// What a pipe's two directions share: the connection, the ends, and
// whether the socket's direction is over (it closed, or the socket ended).
struct QueuedPipe {
  explicit QueuedPipe(tcp::socket s) : stream(std::move(s)) {}
  tcp::socket stream;
  PortEnds ends{PortEnds::Peer::unknown};
  Watch<bool> socket_done{false};
};

void shut_sending(tcp::socket& stream) {
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
}

// The connection's bytes toward the socket until the connection ends.
// Its end closes the socket, or, when the other side carries ends and
// has not ended, says "end" and waits for the other direction, as it
// waits without a word for an older serving side to close.
Task<void> tcp_to_socket(QueuedPipe& pipe, const remote_kit::SocketSender& toward) {
  for (;;) {
    co_await toward.room(remote_kit::kPipeRoomBytes);
    boost::system::error_code ec;
    std::string piece = co_await read_tcp_piece(pipe.stream, ec);
    if (!piece.empty() && !toward.send(SocketMessage::binary(std::move(piece)))) co_return;
    if (ec == asio::error::eof) break;
    if (ec) {
      toward.send(port_closed());
      co_return;
    }
  }
  const PortEnds::AtEnd at_end = co_await pipe.ends.local_ended();
  if (at_end == PortEnds::AtEnd::close) {
    toward.send(SocketMessage::close(1000));
    co_return;
  }
  if (at_end == PortEnds::AtEnd::send_end) toward.send(SocketMessage::text(std::string(kPortEndText)));
  co_await pipe.socket_done.wait_until([](bool done) { return done; });
}

// The socket's bytes to the connection until the socket ends, a close
// comes, a write fails, or both ends have come.
Task<void> socket_to_tcp(QueuedPipe& pipe, const remote_kit::SocketSender& toward,
                         const remote_kit::SocketReceiver& from) {
  struct Done {
    QueuedPipe& pipe;
    ~Done() {
      pipe.ends.socket_ended();
      pipe.socket_done.set(true);
    }
  } done{pipe};
  for (;;) {
    std::optional<SocketMessage> message = co_await from.next();
    if (!message || message->is_close()) co_return;
    if (message->is_text()) {
      PortEnds::Heard heard = pipe.ends.text_piece(message->data, true);
      if (heard != PortEnds::Heard::nothing) shut_sending(pipe.stream);
      if (heard == PortEnds::Heard::shut_sending_and_close) {
        toward.send(SocketMessage::close(1000));
        co_return;
      }
      continue;
    }
    if (!message->is_binary()) continue;
    pipe.ends.bytes_came();
    if (message->data.empty()) continue;
    boost::system::error_code ec;
    co_await asio::async_write(pipe.stream, asio::buffer(message->data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      toward.send(port_closed());
      co_return;
    }
  }
}

// The connection, the ends and the stage of the socket's reader, shared
// by the pipe and the reader's task.
struct BytePipe {
  explicit BytePipe(tcp::socket s) : stream(std::move(s)) {}
  enum Stage { reading, peer_ended, done };
  tcp::socket stream;
  PortEnds ends{PortEnds::Peer::unknown};
  Watch<int> reader{reading};
  bool write_failed = false;
  bool reader_done() const { return reader.get() == done; }
};

// The socket's bytes to the connection until the socket ends or a write
// fails; then the connection's read is ended. The other side's "end"
// shuts the connection's sending side.
Task<void> byte_socket_to_tcp(std::shared_ptr<remote_kit::ByteSocket> socket, std::shared_ptr<BytePipe> pipe) {
  std::vector<char> buf(kReadPiece);
  for (;;) {
    std::optional<remote_kit::BytePiece> piece = co_await socket->receive_some(buf);
    if (!piece) break;
    if (piece->text) {
      PortEnds::Heard heard = pipe->ends.text_piece(std::string_view(buf.data(), piece->size), piece->last);
      if (heard == PortEnds::Heard::nothing) continue;
      shut_sending(pipe->stream);
      pipe->reader.set(BytePipe::peer_ended);
      continue;
    }
    pipe->ends.bytes_came();
    if (piece->size == 0) continue;
    boost::system::error_code ec;
    co_await asio::async_write(pipe->stream, asio::buffer(buf.data(), piece->size),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      pipe->write_failed = true;
      break;
    }
  }
  pipe->ends.socket_ended();
  boost::system::error_code ignored;
  pipe->stream.cancel(ignored);
  pipe->reader.set(BytePipe::done);
}

}  // namespace

Task<void> pipe_tcp_to_byte_socket(tcp::socket stream, std::shared_ptr<remote_kit::ByteSocket> socket) {
  auto pipe = std::make_shared<BytePipe>(std::move(stream));
  asio::co_spawn(co_await asio::this_coro::executor, byte_socket_to_tcp(socket, pipe), asio::detached);
  // Only this direction writes to the socket, so its words and its close
  // never meet a send under way.
  std::optional<SocketMessage> ending;
  bool ended = false;
  for (;;) {
    boost::system::error_code ec;
    std::string piece = co_await read_tcp_piece(pipe->stream, ec);
    if (pipe->reader_done()) break;
    if (!piece.empty() && !co_await socket->send(std::move(piece))) break;
    if (ec == asio::error::eof) ended = true;
    else if (ec) ending = port_closed();
    if (ec) break;
  }
  if (ended && !pipe->reader_done()) {
    // The other way goes on until the other side's end too, when the
    // other side carries ends; until it closes, when it is older.
    const PortEnds::AtEnd at_end = co_await pipe->ends.local_ended();
    if (at_end == PortEnds::AtEnd::send_end && co_await socket->send_text(std::string(kPortEndText)))
      co_await pipe->reader.wait_until([](int stage) { return stage != BytePipe::reading; });
    if (at_end == PortEnds::AtEnd::carry_on)
      co_await pipe->reader.wait_until([](int stage) { return stage == BytePipe::done; });
    if (!pipe->reader_done()) ending = SocketMessage::close(1000);
  }
  if (pipe->reader_done() && pipe->write_failed) ending = port_closed();
  boost::system::error_code ignored;
  pipe->stream.shutdown(tcp::socket::shutdown_send, ignored);
  pipe->stream.close(ignored);
  if (ending) co_await socket->close(*ending->code, std::move(ending->data));
  co_await pipe->reader.wait_until([](int stage) { return stage == BytePipe::done; });
}

Task<void> pipe_tcp_to_websocket(tcp::socket stream, remote_kit::SocketSender toward, remote_kit::SocketReceiver from) {
  QueuedPipe pipe(std::move(stream));
  co_await first_of(tcp_to_socket(pipe, toward), socket_to_tcp(pipe, toward, from));
  boost::system::error_code ignored;
  pipe.stream.shutdown(tcp::socket::shutdown_send, ignored);
  pipe.stream.close(ignored);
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
