// What a session's run leaves for the person: its background tasks that
// can no longer report back (made lost), "task-failed" notices for the
// person's screens, and the session's entry on the needs board kept in
// step with the approvals its hub reports.
//
// Texts shown to the person (titles, task texts, need details) have the
// values of the person's secrets masked.
//
// Thread safety: free functions; they block (the store, the account
// provider): call them from the blocking pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "store/session_record.hpp"
#include "tasks/session_task.hpp"

namespace ax {

class VqState;
class SessionHub;

// Every running task of the session becomes lost with `reason` in one
// lost record; the hub's screens get the tasks message and, when the
// counts changed, the session lists refresh. True when a task was lost.
bool end_session_tasks(VqState& vq, const std::string& session_id, const std::string& reason, bool mid_turn);

// One notice per failed task, through the service's failed-task hook (the
// screens sink without one); none for a missing session, another person's,
// one of a team the person left, or an archived one. The notice's `space`
// is the session's space object ({id, name, slug}; null for the person's
// own).
void send_task_failed_notices(VqState& vq, const std::string& session_id, const std::vector<SessionTask>& failed);
Json task_failed_notice(const VqState& vq, const Session& session, const SessionTask& task, std::int64_t now);

// The session's need from the first pending approval of its hub's run,
// or the need leaves the board ("deleted" for a session gone, "archived",
// "stopped", else "answered").
void refresh_session_needs(VqState& vq, const SessionHub& hub);

// The person's secrets in `text` masked (the text as it is while the
// secrets service is not there).
std::string mask_person_secrets(const VqState& vq, std::string_view text);

// The one-line label and detail of a pending approval: {label, detail,
// whether it is a question}.
struct ApprovalNeedText {
  std::string label;
  std::string detail;
  bool question = false;
};
ApprovalNeedText approval_need_text(const VqState& vq, const Json& approval);

}  // namespace ax
