// The host's understanding of `claude`'s stream-json output: one line at a
// time, in order, from the run's reader task. Each line changes the run's
// state under its lock and produces live events, broadcast after the lock
// is released. Lines that are not JSON objects, and unknown types, are
// ignored.
#pragma once

#include <memory>
#include <string_view>

#include "common/json.hpp"
#include "runner/session_run.hpp"

namespace ax {

void handle_claude_stream_event(const std::shared_ptr<SessionRun>& run, std::string_view line);

// A complete copy of what the host last gave the running claude of MCP
// servers (taken under its own lock), for a live MCP change.
SessionMcpState copy_session_mcp_state(SessionRun& run);

}  // namespace ax
