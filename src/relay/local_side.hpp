// The host's side of relayed requests: `LocalSide`, the request handler the
// remote host is given. Every relayed HTTP request a paired screen sends is
// answered by this host's own front door in this process, on one of its
// connection threads in turn, as a request over loopback would be (the host's
// token as bearer and the screen's id in X-Pelorcast-Device, its headers
// that may cross, its body under the front door's limits), unless its path
// is one screens may not reach: a path that is not plainly written
// (`is_relayable_path`) or one reserved for this computer
// (`is_relay_reserved_path`) is answered 403 local_only. Relayed
// WebSockets open over loopback, only on "/ws/..." and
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

class HostView;  // server/host_view.hpp

// Whether a relayed screen may reach the path (the method is not looked at).
bool relayed_path_allowed(std::string_view path);

// The loopback settings of this host: X-Pelorcast-Device, the library's
// header lists, the gate above, the target asked at each socket.
remote_kit::LoopbackConfig host_loopback_config(std::function<remote_kit::LoopbackTarget()> target);

class LocalSide final : public remote_kit::RequestHandler {
 public:
  // `front_door`: the host's view its requests are answered through;
  // while it gives none (the host is stopping), requests are answered 502
  // "host".
  LocalSide(remote_kit::LoopbackConfig config, std::function<std::shared_ptr<HostView>()> front_door)
      : config_(std::move(config)), front_door_(std::move(front_door)) {}

  // The front door's decisions that need no waiting (the gate above,
  // the request line's and head's checks, the guards, the host summary)
  // made at once, as a connection makes them (start_request_in_memory);
  // the rest in the task given.
  remote_kit::RequestStart start_request(remote_kit::RelayedRequest request, remote_kit::HeaderList headers,
                                         remote_kit::Screen screen) override;
  Task<remote_kit::RelayedAnswer> handle_request_with_headers(remote_kit::RelayedRequest request,
                                                              remote_kit::HeaderList headers,
                                                              remote_kit::Screen screen) override;
  Task<remote_kit::RelayedSocket> open_websocket(std::string path, remote_kit::Screen screen) override;

  const remote_kit::LoopbackConfig& config() const { return config_; }

 private:
  remote_kit::LoopbackConfig config_;
  std::function<std::shared_ptr<HostView>()> front_door_;
};

}  // namespace ax
