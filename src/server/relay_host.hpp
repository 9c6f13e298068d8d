// Making the host's shared state at start-up: the settings, the access token
// from host.json, the desktop app link and the quit list. The relay link and
// the other components join it later, in their slots.
#pragma once

#include <memory>

#include "server/shared_state.hpp"

namespace ax {

// Never fails: an unreadable or unwritable host.json gives a fresh token.
std::shared_ptr<SharedState> run_relay_host(StartSettings settings);

}  // namespace ax
