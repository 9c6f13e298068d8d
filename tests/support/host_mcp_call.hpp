// Calls of a running host's own MCP endpoint (/mcp) as one of its runs:
// the run's token is read from the run's MCP file in the data folder.
// Header-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// The run token of the (only) live run of the data folder; empty when no
// run has its MCP file there.
inline std::string live_run_token(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "mcp", ec)) {
    Json config = Json::parse(read_text(entry.path()));
    const Json& auth = config["mcpServers"]["pcst"]["headers"]["Authorization"];
    if (auth.is_string() && auth.get<std::string>().size() > 7) return auth.get<std::string>().substr(7);
  }
  return "";
}

// One tools/call as the run of that token: its result (null without an
// answer within the limit).
inline Json host_mcp_tool_call(std::uint16_t port, const std::string& run_token, const std::string& name,
                               const Json& args, std::chrono::seconds limit = std::chrono::seconds(30)) {
  Json body = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                   {"params", Json{{"name", name}, {"arguments", args}}}};
  auto r = http_request(port, "POST", "/mcp", dump_compact(body),
                        "Content-Type: application/json\r\nAuthorization: Bearer " + run_token + "\r\n", limit);
  return r ? Json::parse(r->body)["result"] : Json();
}

}  // namespace ax::test
