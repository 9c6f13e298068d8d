// The road of the host's own MCP endpoints (/mcp, /mcp/held,
// /mcp/browser) after the front door's loopback rule: the Authorization
// value (only when every byte is visible ASCII or a tab) shown to the
// endpoint's gate, which may refuse it before a byte of the body is read
// (the connection then closes: a caller without a run's token cannot hold
// it open with a slow body); then the body read with the 1 MiB limit (413
// "too_large" past it or when unreadable), the server called, and its
// answer written: with a JSON value as JSON, without one as the status
// alone (no body, no content type; a status outside 100 to 999 becomes
// 202).
//
// Thread safety: the handler may serve any number of requests at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

// What an MCP server of the host answers one HTTP request with.
struct McpAnswer {
  std::uint16_t status = 200;
  std::optional<Json> body;
};

// An MCP server of the host: (method, authorization value, body bytes).
using McpEndpoint =
    std::function<Task<McpAnswer>(std::string method, std::optional<std::string> authorization, std::string body)>;

// The session browser's MCP server, in SharedState::browser_mcp once the
// browser service is there; until then /mcp/browser answers 503
// {"error":"starting"}.
struct BrowserMcpService {
  McpEndpoint serve;
  // The host's stop: every session browser closed; returns when all are.
  std::function<Task<void>()> close_all;
};

// The refusal of a request by its Authorization value alone, or nothing
// when the request may go on.
using McpGate = std::function<std::optional<McpAnswer>(const std::optional<std::string>& authorization)>;

HttpAnswer mcp_http_answer(const McpAnswer& answer);

// The front door's handler for one of the MCP paths; without a gate every
// request goes on to the body.
PlainHandler mcp_plain_handler(McpEndpoint endpoint, McpGate gate = {});

}  // namespace ax
