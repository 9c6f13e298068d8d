#include "mcp_manage/mcp_folder_view.hpp"

namespace ax {

Task<Answer> answer_mcp_folder_route(const ApiRequest&, const McpRouteDeps&) {
  co_return json_error_answer(404, "no_route");
}

}  // namespace ax
