#include "pipe/port_socket.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async_signal.hpp"
#include "common/first_of.hpp"
#include "pipe/port_ends.hpp"
#include "pipe/tcp_pipe.hpp"
#include "remote_kit/socket.hpp"
#include "server/host_view.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kPortPiece = 64u << 10;

// The close a direction ends the socket with.
struct PortEnd {
  std::uint16_t code;
  const char* reason;
};
constexpr PortEnd kPortDone{1000, ""};
constexpr PortEnd kPortClosed{1011, "port closed"};

// The port's connection, the ends and the end of the socket's reader,
// shared by the handler and the reader's task (both on the handler's
// executor).
struct PortPipe {
  PortPipe(tcp::socket s, bool asked) : stream(std::move(s)), ends(asked ? PortEnds::Peer::carries : PortEnds::Peer::older) {}
  tcp::socket stream;
  PortEnds ends;
  Watch<bool> reader_done{false};
};

// The socket's bytes to the port as they come, each piece written whole
// before the next is read: a port that reads slowly holds the socket
// back. Text carries only the opener's "end", which shuts the port's
// sending side (and, after the port's own end, closes the socket 1000).
// Ends at the socket's end, without a word, or when a write fails, with
// "port closed"; either way the port's read is ended.
Task<void> socket_to_port(std::shared_ptr<WebSocketConnection> socket, std::shared_ptr<PortPipe> pipe) {
  std::vector<char> buf(kPortPiece);
  for (;;) {
    std::optional<SocketPiece> piece = co_await socket->receive_some(buf);
    if (!piece) break;
    if (!piece->binary) {
      PortEnds::Heard heard = pipe->ends.text_piece(std::string_view(buf.data(), piece->size), piece->last);
      if (heard == PortEnds::Heard::nothing) continue;
      boost::system::error_code ignored;
      pipe->stream.shutdown(tcp::socket::shutdown_send, ignored);
      if (heard == PortEnds::Heard::shut_sending_and_close) socket->close(kPortDone.code, kPortDone.reason);
      continue;
    }
    if (piece->size == 0) continue;
    boost::system::error_code ec;
    co_await asio::async_write(pipe->stream, asio::buffer(buf.data(), piece->size),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      socket->close(kPortClosed.code, kPortClosed.reason);
      break;
    }
  }
  boost::system::error_code ignored;
  pipe->stream.cancel(ignored);
  pipe->reader_done.set(true);
}

// The port's bytes to the socket as binary messages of at most 64 KiB,
// waiting while the socket has kPipeRoomBytes unsent. At the port's end, "end" for
// an opener that carries ends and has not ended (the reader carries the
// other way on); else the close to send. None when the reader ended first.
Task<std::optional<PortEnd>> port_to_socket(WebSocketConnection& socket, PortPipe& pipe) {
  for (;;) {
    if (socket.is_open() && socket.queued_bytes() > remote_kit::kPipeRoomBytes) {
      co_await first_of(socket.room(remote_kit::kPipeRoomBytes),
                        pipe.reader_done.wait_until([](bool done) { return done; }));
    }
    if (pipe.reader_done.get() || !socket.is_open()) co_return std::nullopt;
    boost::system::error_code ec;
    std::string piece = co_await read_tcp_piece(pipe.stream, ec);
    if (pipe.reader_done.get()) co_return std::nullopt;
    if (!piece.empty()) socket.send_binary(std::move(piece));
    if (ec == asio::error::eof) break;
    if (ec) co_return kPortClosed;
  }
  if (co_await pipe.ends.local_ended() == PortEnds::AtEnd::close) co_return kPortDone;
  socket.send_text(std::string(kPortEndText));
  co_await pipe.reader_done.wait_until([](bool done) { return done; });
  co_return std::nullopt;
}

}  // namespace

Task<void> serve_port_socket(std::shared_ptr<WebSocketConnection> socket, std::uint16_t port, bool asked) {
  // On the socket handler's executor (its connection's thread): the
  // port's connection is touched only there.
  auto ex = co_await asio::this_coro::executor;
  // Said first, before the port's bytes and whatever the port does.
  if (asked) socket->send_text(std::string(kPortEndsWord));
  tcp::socket stream(ex);
  if (!co_await connect_loopback_port(stream, port)) {
    socket->close(kPortClosed.code, kPortClosed.reason);
    co_return;
  }
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  auto pipe = std::make_shared<PortPipe>(std::move(stream), asked);
  asio::co_spawn(ex, socket_to_port(socket, pipe), asio::detached);
  if (std::optional<PortEnd> end = co_await port_to_socket(*socket, *pipe)) socket->close(end->code, end->reason);
  // The port's connection ends now; the reader, at the socket's end.
  pipe->stream.shutdown(tcp::socket::shutdown_send, ignored);
  pipe->stream.close(ignored);
  co_await pipe->reader_done.wait_until([](bool done) { return done; });
}

void install_port_socket(HostView& view) {
  view.socket_handlers().install(
      SocketRoute::port, [](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
        unsigned port = 0;
        if (captures.empty()) co_return;
        const std::string& text = captures[0];
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) co_return;
        const bool asked = captures.size() > 1 && captures[1] == "1";
        co_await serve_port_socket(std::move(socket), static_cast<std::uint16_t>(port), asked);
      });
}

}  // namespace ax
