// Steering a running `claude`: the control requests the host sends it
// (interrupt, stopping one background task, dropping a queued message, the
// requests of a live MCP change), the take-back of queued messages, the
// joined-message watchdog, and the person's answers to permission prompts,
// host approvals and asks.
//
// Every operation takes the run lock only to check, write a line, register
// or remove a reply slot, and never across a wait; events are broadcast
// after the lock is released. The end of the process (`finish_claude_run`)
// empties the run's tables, which wakes every waiter: a control request
// then ends with "The session ended.", a host approval with "The session
// ended before anyone answered.".
//
// Thread safety: call from any thread; the waits are coroutines on the
// caller's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "claude_stream/approvals.hpp"
#include "claude_stream/control_requests.hpp"
#include "runner/session_run.hpp"

namespace ax {

// Sends one request ({"subtype":...,...}) and waits for its answer;
// `limit_ms` that overflows the clock means no limit.
Task<ControlOutcome> send_claude_control_request(std::shared_ptr<SessionRun> run, Json request,
                                                 std::uint64_t limit_ms);

// The interrupt route: marks the turn as ended by the host, denies every
// pending approval, takes back the queued messages ("stopped") and writes
// the interrupt request (never awaited), but only while the turn under way
// when it was called still runs: one that ended meanwhile is not followed
// by a cut of the turn begun after it. Gives whether a turn's end says
// `stopped` for it (the turn under way, its end still to come or come
// meanwhile). Error "not_running" when the run takes no input.
Task<Result<bool>> interrupt_claude_run(std::shared_ptr<SessionRun> run);

// Stops one running background task (8 s for claude's answer). Errors
// "not_stopped" with the sentence for the person.
Task<Status> stop_claude_task(std::shared_ptr<SessionRun> run, std::string task_id);

// 0 cancelled, 1 taken by claude already, 2 no result.
Task<int> cancel_queued_message_in_claude(std::shared_ptr<SessionRun> run, std::string message_id,
                                          std::uint64_t limit_ms);

// reason: "stopped", "ended" or "failed". Messages claude never took come
// back to the person (queue-back); taken ones leave the queue; the rest stay.
Task<void> take_back_queued_messages(std::shared_ptr<SessionRun> run, std::string reason);

// Started by the stream handler when a turn failed while messages wait.
void start_failed_turn_take_back(const std::shared_ptr<SessionRun>& run);

// After a cancel (the queued-message cancel route, an interrupt's
// take-back): when the run waits for joined messages after its turn's
// result and none is left, the turn ends.
void end_joined_wait(const std::shared_ptr<SessionRun>& run, RunState& state, RunEvents& events);

// A screen's decision for a Claude Code prompt or a host approval. Errors:
// "already_answered" ("That request was already answered."), or the
// write's "not_running" (the prompt then stays pending). `answers` are a
// question's (permission_behaviour).
Status answer_claude_permission_prompt(SessionRun& run, const std::string& id, std::string_view decision,
                                       const std::optional<std::string>& message, const Json& answers = Json());

// A host tool waits for the person's decision: "allow", "always", "deny";
// errors "ended", "expired", "gone".
Task<Result<std::string>> wait_for_session_approval(std::shared_ptr<SessionRun> run, Json record,
                                                    std::uint64_t limit_ms);
// A host tool asks the person's own screen.
Task<AskReply> ask_person_and_wait(std::shared_ptr<SessionRun> run, std::string op, Json args,
                                   std::uint64_t limit_ms);
// A screen's {"t":"answer",...} on the session's socket.
void deliver_ask_answer(SessionRun& run, const Json& message);

}  // namespace ax
