// Starting the OAuth sign-in of one MCP server: `claude mcp login
// --no-browser <name>` run in a pseudo-terminal (util-linux's `script`)
// as the leader of a process group of its own, with the tasks that read
// its output, feed its standard input, watch its end and end it at its
// time limit, and the wait until it offers its sign-in address.
//
// The child's group is ended (SIGTERM) on cancel, at the time limit, after
// its end or exit marker, 1.5 s after "done", and when no address came
// within the offer wait; always only while its leader is unreaped
// (mcp_sign_in.hpp).
//
// Thread safety: the start may run on any executor; the tasks it starts
// run on that executor and share the record through its locks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "mcp_manage/account_context.hpp"
#include "mcp_manage/mcp_sign_in.hpp"

namespace ax {

// A sign-in's time limit from the text of PELORCAST_MCP_LOGIN_MS: a
// decimal integer with an optional sign, used when greater than 0; else
// (none, malformed, zero or negative) 600000.
std::int64_t sign_in_time_limit_ms(std::optional<std::string_view> setting);

struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
};

// `/bin/sh -c` with a line that hands standard input through `cat` to the
// command run inside `script`, 4000 columns wide, and then writes the exit
// status as "__PCST_EXIT_<n>__" on standard error. Every piece is quoted
// for the shell at each level, so names and paths with quotes, blanks or
// "$" reach the program as they stand. None for "win32".
std::optional<PtyCommand> pty_command_line(std::string_view program, const std::vector<std::string>& args,
                                           std::string_view platform);

struct SignInStartLimits {
  std::int64_t offer_wait_ms = 30000;
  std::int64_t offer_check_ms = 50;
  // None: PELORCAST_MCP_LOGIN_MS of the host's environment.
  std::optional<std::int64_t> time_limit_ms;
};

// POST /api/mcp/servers/<name>/login: earlier sign-ins of the same account
// folder and name cancelled, the new record in the table, the child and its
// tasks started, then the wait for the address. {"login": public object}
// (a child that could not start, or offered nothing in time, is a "failed"
// sign-in, not a failure); 400 bad_name; 409 login_failed.
Task<std::expected<Json, RouteFailure>> start_mcp_sign_in(std::shared_ptr<McpSignInTable> table, std::string name,
                                                          Json folder, McpAccountContext context,
                                                          SignInStartLimits limits = {});

}  // namespace ax
