/*
 * Answers the requests of paired screens through the host's front door in memory, and opens their
 * sockets over loopback. A request passes the path gate, needs a live view of the host, and is
 * then rebuilt with the headers that may cross. The front door either answers at once or gives a
 * task; both ends go through one conversion to the relayed form.
 */
#include "relay/local_side.hpp"

#include "common/relay_address.hpp"
#include "server/front_door.hpp"

namespace ax {

namespace rk = remote_kit;

bool relayed_path_allowed(std::string_view path) {
  return is_relayable_path(path) && !is_relay_reserved_path(path);
}

rk::LoopbackConfig host_loopback_config(std::function<rk::LoopbackTarget()> target) {
  rk::LoopbackConfig config;
  config.screen_header = "X-Pelorcast-Device";
  config.target = std::move(target);
  config.remote_allowed = [](std::string_view, std::string_view path) { return relayed_path_allowed(path); };
  return config;
}

namespace {

rk::RelayedAnswer relayed_of(const rk::LoopbackConfig& config, HttpAnswer answer) {
  rk::RelayedAnswer out = rk::relayed_answer_head(config, answer.status, answer.headers);
  out.body = std::move(answer.body);
  out.pieces = std::move(answer.pieces);
  return out;
}

// The front door's task, with the view it answers through kept for it.
Task<rk::RelayedAnswer> finish_relayed(std::shared_ptr<HostView> view, const rk::LoopbackConfig& config,
                                       Task<HttpAnswer> road) {
  // The view stays in this coroutine's frame because the road was started on a reference to it; it
  // is let go as soon as the answer is there. `config` is a reference as well, so the handler that
  // owns it must outlive this task.
  HttpAnswer answer = co_await std::move(road);
  view.reset();
  co_return relayed_of(config, std::move(answer));
}

}  // namespace

rk::RequestStart LocalSide::start_request(rk::RelayedRequest request, rk::HeaderList headers, rk::Screen screen) {
  // Checked before the view is asked for, so a forbidden path gets 403 even while the host is
  // stopping.
  if (!rk::relayed_request_allowed(config_, request.method, request.path))
    return rk::error_answer(403, "local_only", "Only on the computer itself.");
  std::shared_ptr<HostView> view = front_door_ ? front_door_() : nullptr;
  if (!view) return rk::error_answer(502, "host", rk::kNoTargetText);
  IncomingRequest in;
  // As sent: a method that is no HTTP method is refused by the front door.
  in.method = std::move(request.method);
  in.target = std::move(request.path);
  // Whether there is a body is read here, before the body is moved out below, where a missing body
  // and an empty one both become "".
  in.headers = rk::relayed_request_headers(config_, std::move(headers), screen, view->access_token(),
                                           request.body.has_value(), request.binary);
  // Not a loopback peer: a paired screen is never this computer.
  InMemoryStart start = start_request_in_memory(*view, {}, std::move(in), std::move(request.body).value_or(""));
  if (auto* answer = std::get_if<HttpAnswer>(&start)) return relayed_of(config_, std::move(*answer));
  // Moving the pointer leaves the view itself in place, so the reference the task works with stays
  // good.
  return finish_relayed(std::move(view), config_, std::move(std::get<Task<HttpAnswer>>(start)));
}

Task<rk::RelayedAnswer> LocalSide::handle_request_with_headers(rk::RelayedRequest request, rk::HeaderList headers,
                                                               rk::Screen screen) {
  rk::RequestStart start = start_request(std::move(request), std::move(headers), std::move(screen));
  if (auto* answer = std::get_if<rk::RelayedAnswer>(&start)) co_return std::move(*answer);
  co_return co_await std::move(std::get<Task<rk::RelayedAnswer>>(start));
}

Task<rk::RelayedSocket> LocalSide::open_websocket(std::string path, rk::Screen screen) {
  // Refused here, before the loopback target is used.
  if (!relayed_path_allowed(path) || !is_relay_socket_path(path)) co_return rk::RelayedSocket::refused(4403, "Not allowed.");
  co_return co_await rk::open_relayed_websocket(config_, std::move(path), std::move(screen));
}

}  // namespace ax
