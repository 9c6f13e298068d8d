// Session extras whose work the session's host does: the follow-up after
// its connection switches changed, taking a queued message back, the MCP
// servers and slash commands Claude Code sees in its folder, one of its
// attachments, and applying the changes that came with a handed-over
// session. Each asks that host once (this host over loopback for a session
// of this computer) and turns its answer, or its silence, into the
// screen's answer. In host paths a session is named by its
// `claudeSessionId`; attachments are kept there under the session's id.
//
// Thread safety: coroutines run in their request's task; store work on the
// pool; nothing is locked while a host answer is awaited.
#pragma once

#include <memory>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// The stored patch of a handed-over session: kv "patch." + its id.
std::string stored_patch_key(std::string_view session_id);

// Asks the session's host to take its MCP servers, connections (and, with
// `plugins`, its plugins) now: POST /api/sessions/<claudeSessionId>/mcp
// with the context and the run options. `applied` only for a 200; a
// session without a host session is refused 409 not_running unasked.
struct McpApplied {
  bool applied = false;
  Answer answer;
};
Task<McpApplied> apply_session_mcp(std::shared_ptr<VqState> vq, Session session, Json context, bool plugins);

// PUT .../connections: the switch answer, then, for a 200, whether the
// running session took the change now ("running", "live", "message").
Task<Answer> follow_up_connection_switch(std::shared_ptr<VqState> vq, std::string session_id, Answer switched,
                                         Json context);

// POST .../queued/<queued id>/cancel.
Task<Answer> cancel_vq_queued_message(std::shared_ptr<VqState> vq, std::string session_id, std::string queued_id,
                                      Json context);

// GET .../mcp: the host's report (cached unless it is still checking or
// has a problem), else the cached one with the problem.
Task<Answer> vq_session_mcp_report(std::shared_ptr<VqState> vq, std::string session_id, bool fresh, bool wait);

// GET .../commands.
Task<Answer> vq_session_commands(std::shared_ptr<VqState> vq, std::string session_id, bool fresh);

// GET .../attachments/<sha prefix>: from this device's store first, else
// from the session's host.
Task<Answer> vq_session_attachment(std::shared_ptr<VqState> vq, std::string session_id, std::string sha_prefix);

// POST .../apply-patch: the request body, then the stored patch's `patch`
// and `untracked`, then `cwd` (the session's folder) to POST /api/git/apply
// on the session's host; a success clears the stored patch.
Task<Answer> apply_stored_patch(std::shared_ptr<VqState> vq, std::string session_id, Json body);

}  // namespace ax
