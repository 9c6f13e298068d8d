// The routes of an MCP server's sign-in, which the MCP handler hands on:
// POST /api/mcp/servers/<name>/login and the /api/mcp/logins/<id> routes,
// on the host's sign-in table (503 starting without one).
#pragma once

#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "mcp_manage/account_context.hpp"
#include "server/host_view.hpp"

namespace ax {

// POST /api/mcp/servers/<name>/login, after the account context.
Task<Answer> answer_mcp_login_route(const ApiRequest& request, const McpRouteDeps& deps,
                                    const McpAccountContext& context, std::string name);

// /api/mcp/logins/<id> (GET: 404 not_found for an unknown id; DELETE:
// {"login": null} then) and /api/mcp/logins/<id>/paste (POST, the body's
// `address`); the methods are checked before.
Task<Answer> answer_mcp_logins_route(const ApiRequest& request, const McpRouteDeps& deps, std::string id,
                                     bool paste);

}  // namespace ax
