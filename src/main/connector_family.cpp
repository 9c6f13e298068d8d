#include "main/connector_family.hpp"

#include <memory>
#include <utility>

#include "connectors/connector_routes.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/session_endpoints.hpp"
#include "sessions/run_preparation.hpp"

namespace ax {

void install_connector_routes(HostView& view, const SessionEndpointHooks& hooks, std::shared_ptr<ConnectorState> state) {
  auto shared = std::make_shared<const SessionEndpointHooks>(hooks);
  view.api_handlers().install(
      ApiFamily::connectors,
      [shared, state](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        ConnectorRequest connector{request.method, request.path,
                                   find_header(request.headers, "x-pelorcast-device") != nullptr,
                                   std::move(request.body), request.query};
        co_return co_await handle_connector_routes(connector, *shared, state);
      });
}

void install_connector_routes(HostView& view, const SessionsContext& sessions, std::shared_ptr<ConnectorState> state) {
  SessionEndpointHooks hooks;
  hooks.find_run = [tokens = sessions.tokens](const std::string& token) { return find_run_by_token(*tokens, token); };
  install_connector_routes(view, hooks, std::move(state));
}

}  // namespace ax
