#include "server/mcp_endpoint.hpp"

#include "server/answers.hpp"
#include "server/request_body.hpp"

namespace ax {

HttpAnswer mcp_http_answer(const McpAnswer& answer) {
  if (answer.body) return send_json_answer(answer.status, *answer.body);
  HttpAnswer out;
  out.status = answer.status >= 100 && answer.status <= 999 ? answer.status : 202;
  return out;
}

PlainHandler mcp_plain_handler(McpEndpoint endpoint) {
  auto shared = std::make_shared<const McpEndpoint>(std::move(endpoint));
  return [shared](const IncomingRequest& request, RequestBody& body,
                  std::vector<std::string>) -> Task<HttpAnswer> {
    std::optional<std::string> authorization;
    if (auto value = request.header_text("authorization")) authorization = std::string(*value);
    auto bytes = co_await body.read(kNormalBodyLimit);
    if (!bytes) co_return send_json_error(413, "too_large");
    std::string method = request.method;
    McpAnswer answer = co_await (*shared)(std::move(method), std::move(authorization), std::move(*bytes));
    co_return mcp_http_answer(answer);
  };
}

}  // namespace ax
