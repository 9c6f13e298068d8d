// Installs the secrets family of the API (`/api/secrets...`): the two
// routes of the MCP servers whose headers use secrets first (answered from
// the sessions' runs even before the vault has loaded), then every other
// route on the secrets service in the shared state's `secrets` slot, which
// answers 503 "starting" while that slot is empty. A request with any
// x-pelorcast-device header counts as from another screen (with the empty
// id when its bytes name no screen): it never passes as from this computer.
//
// Thread safety: any number of requests at once.
#pragma once

#include <functional>
#include <memory>

#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class SecretsService;    // secrets/secrets_service.hpp
struct SessionsContext;  // sessions/run_preparation.hpp
class SharedState;       // server/shared_state.hpp

// `service` gives the secrets service once it has started, else null.
void install_secrets_routes(HostView& view, std::shared_ptr<SessionsContext> sessions,
                            std::function<std::shared_ptr<SecretsService>()> service);

}  // namespace ax
