// The host's own MCP endpoints for the sessions it runs, as plain JSON-RPC
// 2.0 over HTTP (one JSON answer per request, or none; never an event
// stream, no MCP session id):
//
//   /mcp       the tool server "pcst": the caller is known only by the run
//              token in its bearer header; initialize, ping, tools/list,
//              resources/list and prompts/list answered here, tools/call
//              handed to call_host_tool.
//   /mcp/held  "held", the stand-in for a server a session must not use
//              itself (its space's connection takes its place): no tools,
//              every other method -32601.
//
// The front door has already applied the loopback rule and the 1 MiB body
// limit.
//
// Thread safety: stateless; any number of requests at once. The token
// lookup holds its table's lock only for the lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "runner/session_run.hpp"
#include "server/mcp_endpoint.hpp"
#include "tools/host_tool_calls.hpp"

namespace ax {

// A status and an optional JSON body.
using McpReply = McpAnswer;

// The run a token was made for: nothing for an empty or unknown token,
// else its finder (which gives nothing once the run has ended).
using HostMcpTokenLookup = std::function<std::optional<SessionRunFinder>(const std::string& token)>;

struct HostMcpServer {
  HostMcpTokenLookup find_token;
  HostToolServices tools;
};

inline constexpr std::size_t kMcpBodyLimit = 1048576;

// {"jsonrpc":"2.0","id":id,"result":result}
Json jsonrpc_result_message(const Json& id, Json result);

// {"jsonrpc":"2.0","id":id,"error":{code,message}}
Json jsonrpc_error_message(const Json& id, int code, std::string message);
// {"jsonrpc":"2.0","error":{code,message},"id":null}: the transport errors.
Json jsonrpc_transport_error(int code, std::string_view message);
// The token of a Bearer header (server/request_guards.hpp
// bearer_credentials); nothing for another scheme or the scheme alone.
std::optional<std::string> mcp_bearer_token(const std::optional<std::string>& authorization);
// 401 with the transport error -32001 "This session has ended.": the
// answer to a request whose bearer names no run of this host.
McpReply mcp_session_gone_reply();
// The parameters' protocolVersion when it is one this host speaks, else
// "2025-06-18".
std::string mcp_protocol_version(const Json& params);

// One message's answer (nothing for a notification or a non-object).
using McpMessageAnswer = std::function<Task<std::optional<Json>>(const Json& message)>;
// A POST body, read within the host's budget for trees (its room held
// until the answers are made): 400 Parse error, 413 {"error":"too_large"}
// past a reading's share, 503 with kTreeBusyText when no room came in
// time; a batch answered message by message (an array, even of one), a
// single message (an object), 202 for no answers.
Task<McpReply> answer_mcp_body(std::string_view body, const McpMessageAnswer& answer);

// The instructions "initialize" gives, with the event paragraph when the
// session's event tools are on.
std::string host_mcp_instructions(bool events_on);

Task<McpReply> serve_host_mcp_request(const HostMcpServer& server, std::string method,
                                      std::optional<std::string> authorization, std::string body);

McpReply serve_held_mcp_request(std::string_view body);

}  // namespace ax
