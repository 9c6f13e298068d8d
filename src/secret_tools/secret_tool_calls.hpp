// The secret tools behind the host MCP server's dispatcher: what it hands
// on for secret_http (after its checks), secret_run and aws_run.
//
// Thread safety: each call is independent.
#pragma once

#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

class SessionRun;
struct HostToolServices;

// The tool's result (`tool_text_result`).
Task<Json> call_secret_tool(const HostToolServices& services, std::string tool, Json args,
                            std::shared_ptr<SessionRun> run, std::string computer);

}  // namespace ax
