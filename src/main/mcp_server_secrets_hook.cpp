#include "main/mcp_server_secrets_hook.hpp"

#include "secrets/mcp_server_secrets.hpp"
#include "secrets/secrets_service.hpp"
#include "server/shared_state.hpp"
#include "store/session_record.hpp"
#include "vq/run_options.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

Task<McpServerSecrets> give_mcp_server_secrets(std::weak_ptr<SharedState> weak, SecretSessionContext context,
                                               Json servers) {
  std::shared_ptr<SharedState> state = weak.lock();
  std::shared_ptr<SecretsService> service = state ? state->secrets.get() : nullptr;
  if (!service) co_return McpServerSecrets{};
  auto job = [service, session = secret_session_of(context), servers = std::move(servers)] {
    return resolve_mcp_server_secrets(*service, session, servers);
  };
  co_return co_await run_blocking(std::move(job));
}

Task<Json> run_mcp_secrets(std::weak_ptr<SharedState> weak, Session session, Json servers) {
  std::shared_ptr<McpServerSecretsHook> hook;
  if (auto state = weak.lock()) hook = state->mcp_server_secrets.get();
  if (!hook || !*hook) co_return Json::object();
  McpServerSecrets given = co_await (*hook)(secret_context_of(session), std::move(servers));
  co_return mcp_secrets_run_json(given);
}

}  // namespace

McpServerSecretsHook mcp_server_secrets_hook(std::weak_ptr<SharedState> state) {
  return [state](SecretSessionContext session, Json servers) -> Task<McpServerSecrets> {
    return give_mcp_server_secrets(state, std::move(session), std::move(servers));
  };
}

void install_mcp_server_secrets_hook(const std::shared_ptr<SharedState>& state) {
  state->mcp_server_secrets.set(std::make_shared<McpServerSecretsHook>(mcp_server_secrets_hook(state)));
}

Json mcp_secrets_run_json(const McpServerSecrets& secrets) {
  Json out = Json::object();
  for (const auto& [name, secret] : secrets) out[name] = Json{{"value", secret.value}, {"domains", secret.hosts}};
  return out;
}

void set_mcp_secrets_source(const std::shared_ptr<SharedState>& state) {
  auto vq = state->vq.get();
  if (!vq) return;
  std::weak_ptr<SharedState> weak = state;
  vq->change_run_sources([weak](RunOptionSources& sources) {
    sources.mcp_secrets = [weak](Session session, Json servers) -> Task<Json> {
      return run_mcp_secrets(weak, std::move(session), std::move(servers));
    };
  });
}

}  // namespace ax
