// The host's side of relayed requests: `LocalSide`, the request handler the
// remote host is given. Every relayed HTTP request a paired screen sends is
// replayed over loopback against this host's own server (the front door,
// with the host's token as bearer and the screen's id in
// X-Pelorcast-Device), unless its path is one screens may not reach: a path
// that is not plainly written (`is_relayable_path`) or one reserved for
// this computer (`is_relay_reserved_path`) is answered 403 local_only with
// nothing sent. Relayed WebSockets open only on "/ws/..." and
// "/m/<machine>/ws/..." paths that pass the same rules; others are refused
// 4403 "Not allowed.".
//
// Thread safety: shared and read-only once made; any number of requests
// may run through it at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "remote_kit/loopback.hpp"

namespace ax {

// Whether a relayed screen may reach the path (the method is not looked at).
bool relayed_path_allowed(std::string_view path);

// The loopback settings of this host: X-Pelorcast-Device, the library's
// header lists, the gate above, a client without proxies (5 s to connect,
// no overall limit), the target asked at each request.
remote_kit::LoopbackConfig host_loopback_config(std::function<remote_kit::LoopbackTarget()> target);

class LocalSide final : public remote_kit::RequestHandler {
 public:
  explicit LocalSide(remote_kit::LoopbackConfig config) : config_(std::move(config)) {}

  Task<remote_kit::RelayedAnswer> handle_request_with_headers(remote_kit::RelayedRequest request,
                                                              remote_kit::HeaderList headers,
                                                              remote_kit::Screen screen) override;
  Task<remote_kit::RelayedSocket> open_websocket(std::string path, remote_kit::Screen screen) override;

  const remote_kit::LoopbackConfig& config() const { return config_; }

 private:
  remote_kit::LoopbackConfig config_;
};

}  // namespace ax
