#include "pipe/port_socket.hpp"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "pipe/socket_pipes.hpp"
#include "pipe/tcp_pipe.hpp"
#include "server/host_view.hpp"

namespace ax {

Task<void> serve_port_socket(std::shared_ptr<WebSocketConnection> socket, std::uint16_t port) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  SplitSocket split = co_await split_server_socket(std::move(socket));
  // On the socket handler's executor (its connection's thread): the
  // port's connection is touched only there.
  tcp::socket stream(co_await asio::this_coro::executor);
  if (!co_await connect_loopback_port(stream, port)) {
    split.pair.sender.send(remote_kit::SocketMessage::close(1011, "port closed"));
  } else {
    boost::system::error_code ignored;
    stream.set_option(tcp::no_delay(true), ignored);
    co_await pipe_tcp_to_websocket(std::move(stream), std::move(split.pair.sender), std::move(split.pair.incoming));
  }
  split.pair = {};
  co_await split.ended();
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
