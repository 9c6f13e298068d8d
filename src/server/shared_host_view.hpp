// The front door's view of the running host, read from the shared state:
// settings, token and bound port, and which services have their slots
// filled. It holds the state weakly; once the state is gone every service
// reads as absent.
#pragma once

#include <memory>

#include "server/host_view.hpp"

namespace ax {

class SharedState;

std::shared_ptr<HostView> make_shared_host_view(const std::shared_ptr<SharedState>& state);

}  // namespace ax
