#include "mcp_manage/mcp_sign_in_routes.hpp"

namespace ax {

Task<Answer> answer_mcp_login_route(const ApiRequest&, const McpRouteDeps&, const McpAccountContext&, std::string) {
  co_return json_error_answer(404, "no_route");
}

Task<Answer> answer_mcp_logins_route(const ApiRequest&, const McpRouteDeps&, std::string, bool) {
  co_return json_error_answer(404, "no_route");
}

}  // namespace ax
