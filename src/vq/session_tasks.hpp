// A session's background tasks as this host keeps them (the task store's
// record under "tasks." + the session id): the list, the notice about
// ended tasks (dismissed, or "check" starts a turn that asks Claude to
// look at them), a task's output and stopping a task, both from the host
// that runs the session, since the task runs there.
//
// Thread safety: coroutines run in their request's task; the task store
// holds its lock from load to write; nothing is locked while a host or a
// turn is awaited.
#pragma once

#include <memory>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "common/query_string.hpp"
#include "tasks/stored_tasks.hpp"

namespace ax {

class VqState;

inline constexpr const char* kCheckTasksText = "Check your background tasks and continue.";

// The session's task record through the host's task store (read directly
// while it is not there). Blocks.
StoredTasks load_session_tasks(VqState& vq, const std::string& session_id);

// GET .../tasks: the stored record ({tasks, lost}); an unknown session has
// the empty one. Blocks.
Answer session_task_list(VqState& vq, const std::string& session_id);

// POST .../tasks/notice {action}: the notice dismissed (written only when
// it changed); "check" then starts the turn with kCheckTasksText and
// answers as it does, any other action 200 {"ok":true}. 404 not_found.
// The body and its room in the host's budget (`body_room`) go once its
// action is read, before anything is waited on.
Task<Answer> answer_task_notice(std::shared_ptr<VqState> vq, std::string session_id, Json body, Json context,
                                TreeBudget::Lease body_room = {});

// GET .../tasks/<task>?from=<n>: the host's output of the task with
// `task` and `machineName` set; 404 not_found, 404 no_task, 502
// unreachable, else the host's refusal (its status when above 400, else
// 400).
Task<Answer> read_vq_task_output(std::shared_ptr<VqState> vq, std::string session_id, std::string task_id,
                                 QueryMap query);

// POST .../tasks/<task>/stop: 404 not_found or no_task, 409 not_running
// ("It isn't running any more." for a task that ended), 502 unreachable,
// else the host's answer.
Task<Answer> stop_vq_task(std::shared_ptr<VqState> vq, std::string session_id, std::string task_id);

}  // namespace ax
