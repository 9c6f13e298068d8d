#include "server/host_server.hpp"

#include "server/listener.hpp"
#include "server/shared_host_view.hpp"
#include "server/shared_state.hpp"

namespace ax {

Task<Result<ServerStart>> start_host_server(std::shared_ptr<SharedState> state) {
  // Every request goes to the front door, through this view of the state.
  state->host_view.set(make_shared_host_view(state));
  auto port = co_await bind_and_serve(state);
  if (!port) co_return std::unexpected(port.error());

  // The components join their slots here, in order; each reader treats a
  // slot still empty as its component not started yet.

  ServerStart out;
  out.start_url = start_url(*port, state->access_token());
  if (state->settings().insecure_lan) out.lan_urls = lan_urls(*port, state->access_token());
  co_return out;
}

}  // namespace ax
