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

Task<rk::RelayedAnswer> LocalSide::handle_request_with_headers(rk::RelayedRequest request, rk::HeaderList headers,
                                                               rk::Screen screen) {
  if (!rk::relayed_request_allowed(config_, request.method, request.path))
    co_return rk::error_answer(403, "local_only", "Only on the computer itself.");
  std::shared_ptr<HostView> view = front_door_ ? front_door_() : nullptr;
  if (!view) co_return rk::error_answer(502, "host", rk::kNoTargetText);
  IncomingRequest in;
  // As sent: a method that is no HTTP method is refused by the front door.
  in.method = std::move(request.method);
  in.target = std::move(request.path);
  in.headers = rk::relayed_request_headers(config_, std::move(headers), screen, view->access_token(),
                                           request.body.has_value(), request.binary);
  // Not a loopback peer: a paired screen is never this computer.
  HttpAnswer answer = co_await answer_request_in_memory(*view, {}, in, std::move(request.body).value_or(""));
  rk::RelayedAnswer out = rk::relayed_answer_head(config_, answer.status, answer.headers);
  out.body = std::move(answer.body);
  out.pieces = std::move(answer.pieces);
  co_return out;
}

Task<rk::RelayedSocket> LocalSide::open_websocket(std::string path, rk::Screen screen) {
  if (!relayed_path_allowed(path) || !is_relay_socket_path(path)) co_return rk::RelayedSocket::refused(4403, "Not allowed.");
  co_return co_await rk::open_relayed_websocket(config_, std::move(path), std::move(screen));
}

}  // namespace ax
