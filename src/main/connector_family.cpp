#include "main/connector_family.hpp"

#include <memory>
#include <utility>

#include "common/json_fields.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_routes.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/product_connect.hpp"
#include "connectors/run_aws.hpp"
#include "connectors/session_endpoints.hpp"
#include "server/shared_state.hpp"
#include "sessions/run_preparation.hpp"
#include "team_conns/call_decision.hpp"
#include "vq/machine_asks.hpp"
#include "vq/run_options.hpp"
#include "vq/vq_state.hpp"

namespace ax {

void install_connector_routes(HostView& view, const SessionEndpointHooks& hooks, std::shared_ptr<ConnectorState> state) {
  auto shared = std::make_shared<const SessionEndpointHooks>(hooks);
  view.api_handlers().install(
      ApiFamily::connectors,
      [shared, state](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        // What the routes read of the body: a helper's run, server, tool and
        // its input; a connect's computer, space, product, address and where
        // it installs; a grant handed over; the OstrinaDB port. The rest
        // goes before anything waits.
        request.keep_body_members({"run", "server", "tool", "input", "host", "space", "product", "resource", "install",
                                   "grant", "ostrinadbPort"});
        ConnectorRequest connector{request.method, request.path,
                                   find_header(request.headers, "x-pelorcast-device") != nullptr,
                                   std::move(request.body), request.query};
        co_return co_await handle_connector_routes(connector, *shared, state);
      });
}

void install_connector_routes(HostView& view, const SessionsContext& sessions, std::shared_ptr<ConnectorState> state,
                              std::weak_ptr<SharedState> shared) {
  SessionEndpointHooks hooks;
  hooks.find_run = [tokens = sessions.tokens](const std::string& run) { return find_run_for_helper(*tokens, run); };
  hooks.connection_secrets = [shared]() -> std::shared_ptr<const ConnectionSecretsResolver> {
    auto s = shared.lock();
    return s ? s->connection_secrets.get() : nullptr;
  };
  // A call on the person's own connection in a session of this computer is
  // decided here, as this host's answer to the run's ask would decide it.
  hooks.decide_here = [shared](std::shared_ptr<SessionRun> run, Json args) -> Task<std::optional<Json>> {
    const std::optional<RunSessionInfo>& info = run->config().session;
    auto s = shared.lock();
    std::shared_ptr<VqState> vq = s ? s->vq.get() : nullptr;
    std::shared_ptr<TeamConnections> teams = s ? s->team_connections.get() : nullptr;
    s.reset();
    if (!info || !vq || !teams) co_return std::nullopt;
    auto find = [&vq, &info] { return session_asked_here(*vq, info->id); };
    std::optional<Session> session = co_await run_blocking(find);
    if (!session) co_return std::nullopt;
    co_return co_await check_team_connection_call(std::move(teams), std::move(*session), std::move(args));
  };
  // The AWS CLI and SDKs of a run get the read role's credentials only; the
  // write role's come through an approved aws_run alone.
  hooks.give_aws = [](std::shared_ptr<SessionRun> run, std::string name) {
    return give_run_aws_credentials(std::move(run), std::move(name), false);
  };
  install_connector_routes(view, hooks, std::move(state));
}

void set_connector_sources(SharedState& state) {
  auto vq = state.vq.get();
  std::weak_ptr<ConnectorState> weak = state.connectors.get();
  if (!vq || weak.expired()) return;
  vq->change_run_sources([weak](RunOptionSources& sources) {
    sources.space_connectors = [weak](std::string space, std::string name, bool local) -> Task<ConnectorGrant> {
      auto connectors = weak.lock();
      if (!connectors) co_return ConnectorGrant{};
      SessionGrants handed = co_await connector_session_grants(*connectors, std::move(space), std::move(name), local);
      co_return ConnectorGrant{std::move(handed.grants), std::move(handed.notes)};
    };
  });
  vq->change_ask_services([weak](AskServices& services) {
    // The space is the session's own, put in by the ask's reader; only the
    // server name comes from the machine.
    services.product_token = [weak](Session, std::string, Json args) -> Task<std::optional<Json>> {
      auto connectors = weak.lock();
      if (!connectors) co_return std::nullopt;
      co_return co_await connector_token_for_server(*connectors, json_string_field(args, "server"),
                                                    json_string_field(args, "space"));
    };
  });
}

}  // namespace ax
