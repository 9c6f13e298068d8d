// The session browser's MCP server "pcst_browser" at /mcp/browser: plain
// JSON-RPC 2.0 over HTTP POST for the run whose token is in the bearer
// header. initialize, ping, tools/list, resources/list and prompts/list are
// answered here; each tools/call runs under the record's lock through
// call_browser_tool, and its result is scrubbed: text items shaped
// (shape_browser_answer), resource texts and structuredContent masked;
// then the output folder's snapshots (.yml, .yaml) are deleted and, once a
// secret was typed, its .json, .log, .txt and .md files masked in place.
//
// Thread safety: any number of requests at once; calls of one browser are
// serialised by its lock, other methods never take it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "browser/browser_tools.hpp"
#include "server/mcp_endpoint.hpp"

namespace ax {

struct BrowserMcpServer {
  std::shared_ptr<SessionBrowsers> browsers;
  BrowserToolServices tools;
};

// The instructions "initialize" gives.
std::string_view browser_mcp_instructions();

Task<McpAnswer> serve_browser_mcp_request(const BrowserMcpServer& server, std::string method,
                                          std::optional<std::string> authorization, std::string body);

// The output folder scrubbed after a call. Blocks.
void scrub_browser_output(const std::filesystem::path& folder, const SecretMasker& masker, bool masking);

}  // namespace ax
