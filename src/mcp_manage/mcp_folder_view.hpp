// GET /api/mcp/folder: the MCP servers a session started in a folder would
// have, for the request's Claude account, and the state of each.
#pragma once

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "mcp_manage/account_context.hpp"
#include "server/host_view.hpp"

namespace ax {

// GET /api/mcp/folder, without an account context of the handler's; 404
// no_route until the view is built.
Task<Answer> answer_mcp_folder_route(const ApiRequest& request, const McpRouteDeps& deps);

}  // namespace ax
