#include "vq/machine_forwarding.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/answers.hpp"
#include "server/shared_state.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Everything `from` sends goes to `to`; then `from`'s close.
Task<void> pump(std::shared_ptr<WebSocketConnection> from, std::shared_ptr<WebSocketConnection> to) {
  while (auto message = co_await from->receive()) to->send_text(std::move(*message));
  auto close = from->peer_close();
  to->close(forwarded_close_code(close), close ? close->reason : std::string());
}

Task<void> forward_machine_socket(std::weak_ptr<SharedState> state, std::shared_ptr<WebSocketConnection> screen,
                                  std::vector<std::string> captures) {
  SocketTarget target{SocketTarget::Kind::machine, captures.at(0), captures.at(2) == "1"};
  auto opened = co_await open_forwarded_socket(std::move(state), std::move(target), std::move(captures.at(1)));
  if (!opened) {
    screen->close(1011, opened.error());
    co_return;
  }
  co_await pipe_sockets(std::move(screen), std::move(*opened));
}

Task<HttpAnswer> forward_machine_api(std::weak_ptr<SharedState> weak, ForwardRequest request) {
  auto state = weak.lock();
  auto vq = state ? state->vq.get() : nullptr;
  state.reset();
  if (!vq) co_return send_json_error(503, "starting");
  MachineAnswer answer =
      co_await request_machine_host(std::move(vq), std::move(request.id), std::move(request.method),
                                    std::move(request.target), std::move(request.body_text), "application/json",
                                    request.device);
  co_return bytes_answer(static_cast<std::uint16_t>(answer.status), std::move(answer.text), kJsonContentType);
}

}  // namespace

std::uint16_t forwarded_close_code(const std::optional<SocketClose>& close) {
  if (!close) return 1011;
  const std::uint16_t code = close->code;
  if (code < 1000 || code > 4999 || code == 1005 || code == 1006) return 1011;
  return code;
}

Task<void> pipe_sockets(std::shared_ptr<WebSocketConnection> a, std::shared_ptr<WebSocketConnection> b) {
  auto there = pump(a, b);
  auto back = pump(b, a);
  co_await (std::move(there) && std::move(back));
}

void install_machine_forwarding(HostView& view, std::weak_ptr<SharedState> state) {
  view.forwarders().install(ForwardRoute::machine, [state](ForwardRequest request) -> Task<HttpAnswer> {
    return forward_machine_api(state, std::move(request));
  });
  view.socket_handlers().install(
      SocketRoute::machine_forward,
      [state](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
        return forward_machine_socket(state, std::move(socket), std::move(captures));
      });
}

}  // namespace ax
