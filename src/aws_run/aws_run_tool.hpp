// The host tool aws_run: one shell command that changes something in AWS,
// run with the write role of one of the session run's AWS connections. The
// AWS CLI and SDKs of the run otherwise have the read role only (through
// the run's profiles); the write role's short-lived credentials are asked
// for only after the person approved that exact command, live only in the
// command's environment and never come back in its output.
//
// Every refusal is a failure result with its sentence and happens before
// anything runs or any credentials are asked for, except a declined
// approval (the person's Pelorcast is told) and credentials that could not
// be had. The command's own failure is a normal result.
//
// Thread safety: each call in its own task; nothing is locked across the
// approval, the credentials or the command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

class SessionRun;

inline constexpr std::size_t kAwsCommandMaxBytes = 8000;
inline constexpr std::uint64_t kAwsRunApprovalMs = 900000;  // 15 minutes
inline constexpr std::uint64_t kAwsDeclinedNoticeMs = 5000;

// {"command", "connection"?, "cwd"?, "timeout"?} of the tool call, for the
// run, on the computer of that name: the MCP tool result.
Task<Json> run_aws_tool_call(Json args, std::shared_ptr<SessionRun> run, std::string computer);

}  // namespace ax
