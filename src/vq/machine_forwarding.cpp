#include "vq/machine_forwarding.hpp"

#include <string>
#include <utility>
#include <vector>

#include "pipe/socket_pipes.hpp"
#include "server/answers.hpp"
#include "server/shared_state.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

Task<void> forward_machine_socket(std::weak_ptr<SharedState> state, std::shared_ptr<WebSocketConnection> screen,
                                  std::vector<std::string> captures) {
  SocketTarget target{SocketTarget::Kind::machine, captures.at(0), captures.at(2) == "1"};
  auto opened = co_await open_forwarded_socket(std::move(state), std::move(target), std::move(captures.at(1)));
  if (!opened) {
    screen->close(1011, opened.error());
    co_return;
  }
  SplitSocket near = co_await split_server_socket(std::move(screen));
  SplitSocket far = co_await split_server_socket(std::move(*opened));
  co_await bridge_websockets(std::move(near.pair), std::move(far.pair));
  // The screen's socket is this handler's until its close went out; the
  // other socket's pumps own it themselves.
  co_await near.ended();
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
