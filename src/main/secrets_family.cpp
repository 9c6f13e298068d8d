#include "main/secrets_family.hpp"

#include <algorithm>
#include <utility>

#include "secrets/personal_sync.hpp"
#include "secrets/secrets_api.hpp"
#include "secrets/secrets_service.hpp"
#include "server/shared_state.hpp"
#include "sessions/session_routes.hpp"

namespace ax {

namespace {

// The screen a relayed request came from: a header of visible ASCII and
// tabs. A header with any other byte names no screen, but the request still
// came from another screen: it gets the empty text, never "from this
// computer".
std::optional<std::string> request_device_header(const HeaderList& headers) {
  const std::string* value = find_header(headers, "x-pelorcast-device");
  if (value == nullptr) return std::nullopt;
  bool plain = std::all_of(value->begin(), value->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
  return plain ? *value : std::string();
}

}  // namespace

void install_secrets_routes(HostView& view, std::shared_ptr<SessionsContext> sessions,
                            std::function<std::shared_ptr<SecretsService>()> service_of) {
  view.api_handlers().install(
      ApiFamily::secrets,
      [sessions, service_of](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        if (auto answer = co_await route_secret_server_api(sessions, request)) co_return answer;
        std::shared_ptr<SecretsService> service = service_of ? service_of() : nullptr;
        if (!service) co_return secrets_starting_answer();
        SecretsRequest secrets{request.method, request.path, std::move(request.body),
                               request_device_header(request.headers), std::move(request.body_room)};
        co_return co_await route_secrets_api(std::move(service), std::move(secrets));
      });
}

}  // namespace ax
