// Making the host's shared state at start-up: the settings, the access token
// from host.json, the desktop app link and the quit list. The relay link and
// the other components join it later, in their slots.
#pragma once

#include <memory>

#include "server/shared_state.hpp"

namespace ax {

// An unreadable host.json gives a fresh token; one that cannot be written
// fails with load_or_make_access_token's error.
Result<std::shared_ptr<SharedState>> run_relay_host(StartSettings settings);

}  // namespace ax
