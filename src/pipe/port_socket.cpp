#include "pipe/port_socket.hpp"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async_signal.hpp"
#include "server/host_view.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadPiece = 64u << 10;
// The port's bytes wait while this much is queued for the screen: a screen
// that reads slowly slows the port instead of growing the queue to its cap.
constexpr std::size_t kQueuedHighWater = 4u << 20;

// The port's bytes to the screen; closes the screen's socket when the
// port's side ends.
Task<void> port_to_screen(std::shared_ptr<WebSocketConnection> ws, std::shared_ptr<tcp::socket> port) {
  std::vector<char> buf(kReadPiece);
  for (;;) {
    while (ws->is_open() && ws->queued_bytes() > kQueuedHighWater) co_await sleep_for(std::chrono::milliseconds(2));
    if (!ws->is_open()) break;
    boost::system::error_code ec;
    std::size_t n = co_await port->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) ws->send_binary(std::string(buf.data(), n));
    if (ec == asio::error::eof) {
      ws->close(1000, "");
      break;
    }
    if (ec) {
      ws->close(1011, "port closed");
      break;
    }
  }
}

Task<bool> connect_port(tcp::socket& socket, std::uint16_t port) {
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

// Runs on the socket handler's executor (the screen socket's strand): the
// port's socket is touched only there.
Task<void> pipe_to_port(std::shared_ptr<WebSocketConnection> ws, std::uint16_t port_number) {
  auto ex = co_await asio::this_coro::executor;
  auto port = std::make_shared<tcp::socket>(ex);
  if (!co_await connect_port(*port, port_number)) {
    ws->close(1011, "port closed");
    co_return;
  }
  boost::system::error_code ignored;
  port->set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(ex, port_to_screen(ws, port), asio::detached);
  // The screen's bytes to the port, until the screen's socket ends.
  for (;;) {
    auto message = co_await ws->receive_message();
    if (!message) break;
    if (!message->binary || message->data.empty()) continue;
    boost::system::error_code ec;
    co_await asio::async_write(*port, asio::buffer(message->data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ws->close(1011, "port closed");
      break;
    }
  }
  port->shutdown(tcp::socket::shutdown_both, ignored);
  port->close(ignored);
}

}  // namespace

Task<void> serve_port_socket(std::shared_ptr<WebSocketConnection> socket, std::uint16_t port) {
  co_await pipe_to_port(std::move(socket), port);
}

void install_port_socket(HostView& view) {
  view.socket_handlers().install(
      SocketRoute::port, [](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
        unsigned port = 0;
        if (captures.empty()) co_return;
        const std::string& text = captures[0];
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) co_return;
        co_await serve_port_socket(std::move(socket), static_cast<std::uint16_t>(port));
      });
}

}  // namespace ax
