/*
 * Turns an MCP endpoint and its optional gate into a front-door handler. Both are moved once into
 * shared constants, so all requests call the same objects, and refusals and served answers pass
 * through the same conversion.
 */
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

PlainHandler mcp_plain_handler(McpEndpoint endpoint, McpGate gate) {
  auto shared = std::make_shared<const McpEndpoint>(std::move(endpoint));
  auto shared_gate = std::make_shared<const McpGate>(std::move(gate));
  return [shared, shared_gate](const IncomingRequest& request, RequestBody& body,
                               std::vector<std::string>) -> Task<HttpAnswer> {
    std::optional<std::string> authorization;
    // Copied out of the request because the endpoint call later takes ownership of the value.
    if (auto value = request.header_text("authorization")) authorization = std::string(*value);
    // An empty gate tests false here; calling it would throw.
    if (*shared_gate) {
      if (auto refused = (*shared_gate)(authorization)) co_return mcp_http_answer(*refused);
    }
    auto bytes = co_await body.read(kNormalBodyLimit);
    // Only "busy" keeps its own status and message; every other read failure becomes 413.
    if (!bytes && bytes.error().code == "busy") co_return send_json_error(503, "busy", bytes.error().message);
    if (!bytes) co_return send_json_error(413, "too_large");
    std::string method = request.method;
    McpAnswer answer = co_await (*shared)(std::move(method), std::move(authorization), std::move(*bytes));
    co_return mcp_http_answer(answer);
  };
}

}  // namespace ax
