#include "connectors/connector_routes.hpp"

#include <string_view>

#include "common/json_fields.hpp"

namespace ax {

Task<std::optional<Answer>> handle_connector_routes(const ConnectorRequest& request,
                                                    const SessionEndpointHooks& hooks) {
  const std::string& path = request.path;
  if (request.method == "POST" &&
      (path == "/api/connector/headers" || path == "/api/connector/aws" || path == "/api/connector/hook")) {
    if (request.device) co_return json_error_answer(403, "local_only");
    std::string run = json_string_field(request.body, "run");
    if (path == "/api/connector/hook") {
      std::string tool = json_string_field(request.body, "tool");
      const Json* given = json_member(request.body, "input");
      Json input = given != nullptr ? *given : Json(nullptr);
      Json answer = co_await answer_connector_hook(hooks, std::move(run), std::move(tool), std::move(input));
      co_return json_answer(200, std::move(answer));
    }
    std::string server = json_string_field(request.body, "server");
    if (path == "/api/connector/headers")
      co_return co_await answer_connector_headers(hooks, std::move(run), std::move(server));
    co_return co_await answer_connector_aws(hooks, std::move(run), std::move(server));
  }
  if (request.method == "GET" && path == "/api/connector") {
    Json body = Json::object();
    body["connected"] = false;
    body["gone"] = true;
    body["message"] = "Connectors are per space now: Settings → Connectors.";
    co_return json_answer(200, std::move(body));
  }
  if (path == "/api/connector" || path.starts_with("/api/connector/"))
    co_return json_error_message_answer(410, "gone",
                                        "Pelorcast connects Vellichord per space now: update Pelorcast on this "
                                        "screen, then connect in Settings → Connectors.");
  co_return std::nullopt;
}

}  // namespace ax
