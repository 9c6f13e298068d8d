// Steering a session wherever it runs: stop its turn, drive it from this
// screen (a take-over that carries the conversation), release it so that
// what was added comes with its next start (unless its host takes it
// live), answer one of its approvals, change its agent (on the same
// account through the host's agent switch; to another account or
// provider by carrying the conversation, with a note that says how it
// goes on), and delete it.
//
// Each action is one or two requests to the host that runs the session
// (this host over loopback, a machine's through its tunnel), named by the
// session's `claudeSessionId`; nothing here runs `claude`. A host that
// cannot be reached answers like any host (machine_reach.hpp), and its
// answer is passed on.
//
// Thread safety: coroutines run in their request's task; store work goes
// to the blocking pool.
#pragma once

#include <memory>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"

namespace ax {

class VqState;

inline constexpr const char* kNotStartedText = "It has not started yet.";
inline constexpr const char* kBusyAgentText = "It is working: wait until it stops, or stop it first.";
inline constexpr const char* kBusyReleaseText =
    "It is working, and this Claude Code can't take what you added while it runs: it comes with the session's "
    "next start.";

// `action`: "stop", "drive", "release", "agent" or "approval" (with
// `approval_id`). 404 not_found; 409 not_running "It has not started
// yet." before anything is sent for a session that never started (except
// the agent change, which then only stores the choice); else as each
// action says in session_drive.cpp, mostly the host's answer. The body
// and its room in the host's budget (`body_room`) go once what the action
// reads of it is taken, before anything is asked of the machine.
Task<Answer> drive_vq_session(std::shared_ptr<VqState> vq, std::string session_id, std::string action,
                              std::string approval_id, Json body, Json context, TreeBudget::Lease body_room = {});

// Ends the session's hub here, asks its host to delete the transcript
// (its answer not looked at; nothing is sent for a session that never
// started), leaves a tombstone and tells the lists and the needs board.
// 200 {"ok":true}, 404 not_found.
Task<Answer> delete_vq_session(std::shared_ptr<VqState> vq, std::string session_id, Json context);

}  // namespace ax
