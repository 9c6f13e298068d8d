// The routes that steer a running claude through its control protocol:
// interrupt, approval answers, stopping a background task and taking back
// a queued message.
#include "claude_stream/approvals.hpp"
#include "runner/run_control.hpp"
#include "server/answers.hpp"
#include "sessions/session_routes.hpp"

namespace ax {

namespace {

// The limit handed to the cancel request. A claude that gives no answer is reported as result 2 in
// cancel_session_queued.
constexpr std::uint64_t kCancelLimitMs = 5000;


// Returns a copy, because the queue may change as soon as the mutex is released. A caller that
// wants to change the queue has to look the message up again under its own lock.
std::optional<QueuedMessage> find_queued(SessionRun& run, const std::string& id) {
  std::lock_guard lock(run.mutex);
  for (const QueuedMessage& m : run.state.queue) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

}  // namespace

Task<Answer> interrupt_session(std::shared_ptr<SessionRun> run) {
  auto cut = co_await interrupt_claude_run(run);
  if (!cut) co_return json_error_message_answer(409, "not_running", cut.error().message);
  // `cut`: a turn was under way, and its end says "stopped".
  co_return json_answer(200, Json{{"run", snapshot_run(*run)}, {"cut", *cut}});
}

Answer answer_session_approval(SessionRun& run, const std::string& approval_id, const Json& body) {
  // A body that is not an object leaves `decision` null and is refused just below, so the later
  // member reads work on an object.
  const Json* decision = body.is_object() ? json_member(body, "decision") : nullptr;
  if (!decision || !decision->is_string() ||
      (*decision != "deny" && *decision != "allow" && *decision != "always")) {
    return json_error_answer(400, "bad_decision");
  }
  const Json* message = json_member(body, "message");
  std::optional<std::string> text;
  if (message && message->is_string()) text = message->get<std::string>();
  const Json* answers = json_member(body, "answers");
  // Checked before the prompt is answered, so malformed answers leave the approval waiting for
  // another try.
  if (!valid_question_answers(answers)) return json_error_message_answer(400, "bad_answers", kBadAnswers);
  auto answered = answer_claude_permission_prompt(run, approval_id, decision->get<std::string>(), text,
                                                  answers != nullptr ? *answers : Json());
  // The run can still refuse the answers itself. That stays a 400; its other refusals become 409
  // "answered".
  if (!answered && answered.error().code == "bad_answers")
    return json_error_message_answer(400, "bad_answers", answered.error().message);
  if (!answered) return json_error_message_answer(409, "answered", answered.error().message);
  return json_answer(200, Json{{"run", snapshot_run(run)}});
}

Task<Answer> stop_session_task(std::shared_ptr<SessionRun> run, std::string task_id) {
  auto stopped = co_await stop_claude_task(run, task_id);
  if (!stopped) co_return json_error_message_answer(409, "not_stopped", stopped.error().message);
  co_return json_answer(200, Json{{"ok", true}});
}

Task<Answer> cancel_session_queued(std::shared_ptr<SessionRun> run, std::string queued_id) {
  auto gone = [] { return json_answer(200, Json{{"cancelled", false}, {"outcome", "gone"}}); };
  // Only a first look, to learn how the message was queued. No lock is held while claude is asked,
  // so the queue is searched again afterwards.
  auto first = find_queued(*run, queued_id);
  if (!first) co_return gone();
  // 0 taken back, 1 claude already took it, 2 no answer.
  int result = 0;
  // A message with `how` "waits" is not asked about: result stays 0 and it is simply taken off the
  // queue.
  if (first->how != "waits") result = co_await cancel_queued_message_in_claude(run, queued_id, kCancelLimitMs);
  RunEvents events;
  std::string outcome;
  std::optional<QueuedMessage> removed;
  {
    RunLock lock(*run, events);
    auto& queue = run->state.queue;
    auto it = std::find_if(queue.begin(), queue.end(), [&](const QueuedMessage& m) { return m.id == queued_id; });
    // The message left the queue while claude was being asked. Result 1 says claude has it
    // ("read"); with 0 or 2 the answer is "gone".
    if (it == queue.end()) {
      outcome = result == 1 ? "read" : "gone";
    } else if (result == 2) {
      outcome = "unsupported";
    } else {
      // Copied before the erase, which invalidates `it`. The copy is needed below and again after
      // the lock ends.
      removed = *it;
      queue.erase(it);
      // Taken back, it waits no more; one claude read is claude's, as one
      // it took in.
      if (result == 0) settle_run_messages(run->state, {*removed});
      if (result == 1) run->state.handed.push_back(*removed);
      add_queue_events(run->state, events);
      outcome = result == 1 ? "read" : "cancelled";
      if (result == 0) end_joined_wait(run, run->state, events);
    }
  }
  Json out = Json::object();
  out["cancelled"] = outcome == "cancelled";
  out["outcome"] = outcome;
  // `removed` is set wherever the outcome is "cancelled", so the dereference holds. A message
  // "read" while still queued is removed too, but gets no `item`.
  if (outcome == "cancelled") out["item"] = queued_message_json(*removed);
  if (outcome == "read") out["message"] = "Too late to take that message back: Claude has already read it.";
  if (outcome == "unsupported") {
    out["message"] = "Claude Code on this machine can't take a queued message back: update Claude Code there.";
  }
  co_return json_answer(200, std::move(out));
}

}  // namespace ax
