/*
 * Passes requests and sockets on to other hosts over two routes, one for machines and one for
 * paired computers, each with an HTTP forwarder and a socket handler put in place by the install
 * functions. The HTTP forwarders lock the weak state just long enough to take the one shared part
 * they need, then let it go before they wait on anything. The socket handlers open the far socket
 * first and join it to the screen's socket in bridge_screen only if that worked; otherwise they
 * close the screen's socket with the reason.
 */
#include "vq/machine_forwarding.hpp"

#include <string>
#include <utility>
#include <vector>

#include "pipe/socket_pipes.hpp"
#include "server/answers.hpp"
#include "server/link_callbacks.hpp"
#include "server/shared_state.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// Bridges the screen's socket and the one opened on the other host until
// one side ends.
Task<void> bridge_screen(std::shared_ptr<WebSocketConnection> screen, std::shared_ptr<WebSocketConnection> other) {
  // `near` must stay a local here: its pair moves into the bridge, but its end is still awaited
  // afterwards.
  SplitSocket near = co_await split_server_socket(std::move(screen));
  SplitSocket far = co_await split_server_socket(std::move(other));
  co_await bridge_websockets(std::move(near.pair), std::move(far.pair));
  // The screen's socket is this handler's until its close went out; the
  // other socket's pumps own it themselves.
  co_await near.ended();
}

Task<void> forward_machine_socket(std::weak_ptr<SharedState> state, std::shared_ptr<WebSocketConnection> screen,
                                  std::vector<std::string> captures) {
  // The route has to supply three captures, since at() throws when one is missing. The third is a
  // flag that is true only for the text "1".
  SocketTarget target{SocketTarget::Kind::machine, captures.at(0), captures.at(2) == "1"};
  auto opened = co_await open_forwarded_socket(std::move(state), std::move(target), std::move(captures.at(1)));
  if (!opened) {
    screen->close(1011, opened.error());
    co_return;
  }
  co_await bridge_screen(std::move(screen), std::move(*opened));
}

Task<HttpAnswer> forward_machine_api(std::weak_ptr<SharedState> weak, ForwardRequest request) {
  auto state = weak.lock();
  auto vq = state ? state->vq.get() : nullptr;
  // Released before the first wait, so a slow machine does not keep the whole host state alive;
  // only `vq` is held from here on.
  state.reset();
  if (!vq) co_return send_json_error(503, "starting");
  // Refers to `request` in place, so it has to finish before the fields are moved into the call
  // below.
  auto known = [&vq, &request] { return machine_is_known(*vq, request.id); };
  if (!co_await run_blocking(known)) co_return send_json_error(404, "no_machine", "That machine is not known here.");
  MachineAnswer answer =
      co_await request_machine_host(std::move(vq), std::move(request.id), std::move(request.method),
                                    std::move(request.target), std::move(request.body_text), "application/json",
                                    request.device);
  // The body is labelled as JSON whatever the machine's host sent; only its status and text are
  // carried over.
  co_return bytes_answer(static_cast<std::uint16_t>(answer.status), std::move(answer.text), kJsonContentType);
}

// Answers from a paired computer come from another machine but land on
// this host's origin: the browser must neither guess their type nor run
// them with this origin's rights.
HttpAnswer from_paired_computer(HttpAnswer answer) {
  answer.set_header("X-Content-Type-Options", "nosniff");
  answer.set_header("Content-Security-Policy", "sandbox");
  return answer;
}

Task<HttpAnswer> forward_relay_api(std::weak_ptr<SharedState> weak, ForwardRequest request) {
  auto state = weak.lock();
  std::shared_ptr<LinkCallbacks> links = state ? state->link_callbacks.get() : nullptr;
  state.reset();
  // Failures made on this host go through from_paired_computer as well, so each answer of this
  // route carries the same headers.
  if (!links || !links->request_host) co_return from_paired_computer(send_json_error(503, "starting"));
  std::optional<std::string> type;
  // A request without a body is sent without a content type.
  if (request.body_text) type = std::string("application/json");
  remote_kit::LinkRequest link_request{std::move(request.method), std::move(request.target),
                                       std::move(request.body_text), std::move(type)};
  auto answer = co_await links->request_host(std::move(request.id), std::move(link_request));
  if (!answer) {
    const remote_kit::LinkError& e = answer.error();
    // The link's own status and code win; 502 and "relay" only fill in what it left out.
    co_return from_paired_computer(
        send_json_error(e.status.value_or(502), e.code.value_or("relay"), e.message));
  }
  std::optional<std::string_view> content_type;
  // This view points into `answer`, so only the body may be moved out before the HTTP answer is
  // built. An empty type is passed on as none.
  if (!answer->content_type.empty()) content_type = answer->content_type;
  co_return from_paired_computer(bytes_answer(answer->status, std::move(answer->body), content_type));
}

Task<void> forward_relay_socket(std::weak_ptr<SharedState> state, std::shared_ptr<WebSocketConnection> screen,
                                std::vector<std::string> captures) {
  // This route needs only two captures, and the flag that a machine socket reads from its third
  // stays false.
  SocketTarget target{SocketTarget::Kind::linked_host, captures.at(0), false};
  auto opened = co_await open_forwarded_socket(std::move(state), std::move(target), std::move(captures.at(1)));
  if (!opened) {
    screen->close(1011, opened.error());
    co_return;
  }
  co_await bridge_screen(std::move(screen), std::move(*opened));
}

}  // namespace

void install_machine_forwarding(HostView& view, std::weak_ptr<SharedState> state) {
  // The lambda is not a coroutine itself: it hands a copy of the weak state to a function whose
  // own frame keeps it, so the running task does not depend on the lambda's captures.
  view.forwarders().install(ForwardRoute::machine, [state](ForwardRequest request) -> Task<HttpAnswer> {
    return forward_machine_api(state, std::move(request));
  });
  view.socket_handlers().install(
      SocketRoute::machine_forward,
      [state](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
        return forward_machine_socket(state, std::move(socket), std::move(captures));
      });
}

void install_relay_forwarding(HostView& view, std::weak_ptr<SharedState> state) {
  view.forwarders().install(ForwardRoute::relay, [state](ForwardRequest request) -> Task<HttpAnswer> {
    return forward_relay_api(state, std::move(request));
  });
  // The handler gets the same weak state as the forwarder above, so neither installed callback
  // keeps the host state alive.
  view.socket_handlers().install(
      SocketRoute::relay_forward,
      [state](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
        return forward_relay_socket(state, std::move(socket), std::move(captures));
      });
}

}  // namespace ax
