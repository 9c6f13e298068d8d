#include "relay/local_side.hpp"

#include "common/relay_address.hpp"

namespace ax {

namespace rk = remote_kit;

bool relayed_path_allowed(std::string_view path) {
  return is_relayable_path(path) && !is_relay_reserved_path(path);
}

rk::LoopbackConfig host_loopback_config(std::function<rk::LoopbackTarget()> target) {
  rk::LoopbackConfig config;
  config.screen_header = "X-Pelorcast-Device";
  config.target = std::move(target);
  config.client = build_http_client();
  config.remote_allowed = [](std::string_view, std::string_view path) { return relayed_path_allowed(path); };
  return config;
}

Task<rk::RelayedAnswer> LocalSide::handle_request_with_headers(rk::RelayedRequest request, rk::HeaderList headers,
                                                               rk::Screen screen) {
  co_return co_await rk::replay_relayed_request(config_, std::move(request), std::move(headers), std::move(screen));
}

Task<rk::RelayedSocket> LocalSide::open_websocket(std::string path, rk::Screen screen) {
  if (!relayed_path_allowed(path) || !is_relay_socket_path(path)) co_return rk::RelayedSocket::refused(4403, "Not allowed.");
  co_return co_await rk::open_relayed_websocket(config_, std::move(path), std::move(screen));
}

}  // namespace ax
