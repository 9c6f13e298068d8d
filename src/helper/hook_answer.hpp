// The answer Claude Code's PreToolUse hook gets for a call of a connector's
// tool: the verdict ("allow" or "deny") and the reason the person reads.
// The host's hook route answers with it, and the `conn-hook` command prints
// it ("deny") when the running host cannot be asked, so that no call is made
// unchecked.
//
// Thread safety: pure.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace ax {

// {"hookSpecificOutput":{"hookEventName":"PreToolUse",
//   "permissionDecision":<decision>,"permissionDecisionReason":<reason>}}
Json hook_answer(std::string_view decision, std::string_view reason);

}  // namespace ax
