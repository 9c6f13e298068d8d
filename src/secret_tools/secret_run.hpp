// The secret_run tool: a shell command of a session with the secrets it
// named in its environment (each as $NAME). The person's app decides
// whether it needs the person's approval (`secret_check`); then it hands
// out the values (`secret_use`), the command runs (run_secret_command) and
// its output comes back with every form of the values masked.
//
// Thread safety: each call is independent.
#pragma once

#include <map>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "secret_tools/secret_asks.hpp"

namespace ax {

inline constexpr std::uint64_t kSecretRunApprovalMs = 900000;  // 15 minutes

// The session's environment for commands without what only claude may
// hold (ANTHROPIC_*, CLAUDE_CODE_*, MCP_CLIENT_SECRET), then the grants.
std::map<std::string, std::string> secret_command_environment(const std::map<std::string, std::string>& base,
                                                               const std::vector<SecretGrant>& grants);

Task<Json> run_secret_run_tool(const SecretToolContext& context, Json args);

}  // namespace ax
