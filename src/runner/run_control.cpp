#include "runner/run_control.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/gather.hpp"
#include "common/random.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

bool has_joined(const RunState& state) {
  return std::any_of(state.queue.begin(), state.queue.end(), [](const QueuedMessage& m) { return m.how == "joined"; });
}

ClaudeLineWriter line_writer(RunState& state) {
  return [&state](const Json& line) { return write_claude_line(state, line); };
}

// Writes one control request under the run lock and registers its slot;
// nothing when the run takes no input (or, with `need_queue`, has no input
// queue any more).
std::optional<ReplyReceiver<Json>> register_request(SessionRun& run, const asio::any_io_executor& ex,
                                                    const std::string& id, const Json& request, bool need_queue) {
  auto [tx, rx] = make_reply_slot<Json>(ex);
  std::lock_guard lock(run.mutex);
  auto& st = run.state;
  if (!st.accepting_input || (need_queue && !st.input)) return std::nullopt;
  if (!write_claude_line(st, control_request_line(id, request))) return std::nullopt;
  st.control_requests.erase(id);
  st.control_requests.emplace(id, std::move(tx));
  return std::move(rx);
}

Task<Reply<Json>> await_answer(SessionRun& run, ReplyReceiver<Json>& rx, const std::string& id,
                               std::optional<std::chrono::milliseconds> limit) {
  auto reply = co_await rx.wait(limit);
  std::lock_guard lock(run.mutex);
  run.state.control_requests.erase(id);
  co_return reply;
}

ApprovalHost approval_host(const std::shared_ptr<SessionRun>& run) {
  ApprovalHost host;
  host.keep = run;
  host.mutex = &run->mutex;
  host.tables = &run->state.approvals;
  SessionRun* r = run.get();
  host.ended = [r] { return r->state.state == kRunExited; };
  host.broadcast = [r](const std::vector<Json>& events) { broadcast_run_events(*r, events); };
  return host;
}

// One message of a take-back: a message that never reached claude comes
// back at once.
Task<int> cancel_one_queued(std::shared_ptr<SessionRun> run, QueuedMessage message) {
  if (message.how == "waits") co_return 0;
  co_return co_await cancel_queued_message_in_claude(std::move(run), message.id, 5000);
}

}  // namespace

Task<ControlOutcome> send_claude_control_request(std::shared_ptr<SessionRun> run, Json request,
                                                 std::uint64_t limit_ms) {
  std::string subtype = control_subtype(request);
  std::string id = subtype + "_" + uuid_v4();
  auto ex = co_await asio::this_coro::executor;
  auto rx = register_request(*run, ex, id, request, true);
  if (!rx) co_return std::unexpected(ControlFailure{"failed", std::string(kNotRunningHere)});
  auto reply = co_await await_answer(*run, *rx, id, wait_limit_ms(limit_ms));
  co_return control_outcome(reply, subtype);
}

namespace {

// Where the run's turns stand (RunState::turns_begun, turn_ends).
struct TurnCount {
  std::uint64_t begun = 0;
  std::uint64_t ends = 0;
};

TurnCount turn_count(const RunState& state) { return {state.turns_begun, state.turn_ends}; }

// The interrupt once its take-back is over: the line goes to claude only
// while the turn under way when it was asked for still is (or, with none
// then, while none is), never into a turn begun since. Gives whether a
// turn's end says "stopped" for it: that turn's, come meanwhile or to come.
Result<bool> cut_the_turn_asked(const std::shared_ptr<SessionRun>& run, bool cuts, TurnCount asked) {
  RunEvents events;
  Result<bool> cut = cuts;
  {
    RunLock lock(*run, events);
    auto& st = run->state;
    // claude ended the turn while the messages it had joined were taken back.
    end_joined_wait(run, st, events);
    const TurnCount now = turn_count(st);
    const bool busy = st.state == kRunBusy;
    const bool ended = now.ends != asked.ends;
    const bool same = cuts ? busy && !ended && now.begun == asked.begun : !busy;
    Json request = Json::object();
    request["subtype"] = "interrupt";
    if (same || !st.accepting_input) {
      if (auto written = write_claude_line(st, control_request_line(uuid_v4(), request)); !written)
        cut = std::unexpected(written.error());
    } else if (cuts) {
      // Its end came, marked; or it ended with none, and the mark would
      // fall on a later turn's.
      if (!ended) st.interrupt_requested = st.join_blocked = false;
      cut = ended;
    }
  }
  return cut;
}

// The messages waiting in the host are taken back: no turn's end hands
// them to claude from now on.
void hold_waiting_messages(RunState& state) {
  for (QueuedMessage& m : state.queue)
    if (m.how == "waits") m.taken_back = true;
}

}  // namespace

Task<Result<bool>> interrupt_claude_run(std::shared_ptr<SessionRun> run) {
  RunEvents events;
  bool cuts = false;
  TurnCount asked;
  {
    RunLock lock(*run, events);
    auto& st = run->state;
    if (!st.accepting_input) co_return fail("not_running", std::string(kNotRunningHere));
    // The turn's end is the host's doing, not a failure to report; a
    // message sent meanwhile waits for the next turn instead of joining
    // the one being stopped.
    cuts = st.state == kRunBusy;
    asked = turn_count(st);
    if (cuts) {
      st.interrupt_requested = true;
      st.join_blocked = true;
    }
    // What waits in the host comes back to the person: held from now, so a
    // turn that ends before the take-back below never hands it to claude.
    hold_waiting_messages(st);
    // Claude Code's prompts have no waiter: each gets a deny answer.
    deny_pending_approvals_locked(st.approvals, line_writer(st), events);
  }
  co_await take_back_queued_messages(run, "stopped");
  co_return cut_the_turn_asked(run, cuts, asked);
}

Task<Status> stop_claude_task(std::shared_ptr<SessionRun> run, std::string task_id) {
  std::string id = new_control_request_id("stop_");
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(run->mutex);
    const auto& tasks = run->state.tasks.tasks;
    bool running = std::any_of(tasks.begin(), tasks.end(),
                               [&](const SessionTask& t) { return t.id == task_id && t.state == "running"; });
    if (!running) co_return fail("not_stopped", std::string(kTaskNotRunning));
  }
  auto rx = register_request(*run, ex, id, stop_task_request(task_id), true);
  if (!rx) co_return fail("not_stopped", std::string(kNotRunningHere));
  auto reply = co_await await_answer(*run, *rx, id, std::chrono::milliseconds(8000));
  co_return stop_task_outcome(reply);
}

Task<int> cancel_queued_message_in_claude(std::shared_ptr<SessionRun> run, std::string message_id,
                                          std::uint64_t limit_ms) {
  std::string id = new_control_request_id("cancel_");
  auto ex = co_await asio::this_coro::executor;
  // Without an input queue nothing is written, and the wait still runs.
  auto rx = register_request(*run, ex, id, cancel_async_message_request(message_id), false);
  if (!rx) co_return 2;
  auto reply = co_await await_answer(*run, *rx, id, wait_limit_ms(limit_ms));
  co_return cancel_result_code(reply);
}

Task<void> take_back_queued_messages(std::shared_ptr<SessionRun> run, std::string reason) {
  std::vector<QueuedMessage> copied;
  {
    std::lock_guard lock(run->mutex);
    hold_waiting_messages(run->state);
    copied.assign(run->state.queue.begin(), run->state.queue.end());
  }
  std::vector<Task<int>> cancels;
  for (const auto& m : copied) cancels.push_back(cancel_one_queued(run, m));
  std::vector<int> results = co_await gather(std::move(cancels));

  RunEvents events;
  {
    RunLock lock(*run, events);
    auto& st = run->state;
    auto in_queue = [&](const std::string& id) {
      return std::any_of(st.queue.begin(), st.queue.end(), [&](const QueuedMessage& m) { return m.id == id; });
    };
    std::vector<QueuedMessage> given_back;
    std::vector<std::string> leaving;
    for (std::size_t i = 0; i < copied.size(); ++i) {
      if (!in_queue(copied[i].id)) continue;
      if (results[i] == 0) given_back.push_back(copied[i]);
      // One claude read already is claude's, as one it took in.
      if (results[i] == 1) st.handed.push_back(copied[i]);
      if (results[i] == 0 || results[i] == 1) leaving.push_back(copied[i].id);
    }
    std::erase_if(st.queue, [&](const QueuedMessage& m) {
      return std::find(leaving.begin(), leaving.end(), m.id) != leaving.end();
    });
    settle_run_messages(st, given_back);
    add_queue_events(st, events);
    add_queue_back_event(st.editor.device, given_back, reason, events);
  }
}

void start_failed_turn_take_back(const std::shared_ptr<SessionRun>& run) {
  asio::co_spawn(run->executor(), take_back_queued_messages(run, "failed"), asio::detached);
}

void joined_message_watchdog(const std::shared_ptr<SessionRun>& run, RunState& state,
                             std::chrono::milliseconds delay) {
  TaskHandle handle;
  state.join_watchdog = handle;
  auto watch = [run, handle, delay]() -> Task<void> {
    co_await sleep_for(delay);
    if (handle.aborted->load()) co_return;
    {
      std::lock_guard lock(run->mutex);
      auto& st = run->state;
      if (st.join_watchdog && st.join_watchdog->aborted == handle.aborted) st.join_watchdog.reset();
      // claude left a message that joined the turn untaken: it comes back.
      if (!st.result_seen || !has_joined(st)) co_return;
    }
    co_await take_back_queued_messages(run, "ended");
    RunEvents events;
    {
      RunLock lock(*run, events);
      auto& st = run->state;
      if (st.result_seen && st.state == kRunBusy) finish_turn(run, st, events);
    }
  };
  asio::co_spawn(run->executor(), std::move(watch), asio::detached);
}

void end_joined_wait(const std::shared_ptr<SessionRun>& run, RunState& state, RunEvents& events) {
  // Only the wait for joined messages after a turn's end (its watchdog is
  // armed): a waiting message handed on since runs a turn of its own.
  if (!state.join_watchdog || !state.result_seen || state.state != kRunBusy || has_joined(state))
    return;
  cancel_join_watchdog(state);
  finish_turn(run, state, events);
}

Status answer_claude_permission_prompt(SessionRun& run, const std::string& id, std::string_view decision,
                                       const std::optional<std::string>& message, const Json& answers) {
  RunEvents events;
  Status done;
  {
    RunLock lock(run, events);
    auto& st = run.state;
    done = answer_claude_permission_prompt_locked(st.approvals, id, decision, message, line_writer(st), events, answers);
  }
  return done;
}

Task<Result<std::string>> wait_for_session_approval(std::shared_ptr<SessionRun> run, Json record,
                                                    std::uint64_t limit_ms) {
  ApprovalHost host = approval_host(run);
  co_return co_await ax::wait_for_session_approval(std::move(host), std::move(record), limit_ms);
}

Task<AskReply> ask_person_and_wait(std::shared_ptr<SessionRun> run, std::string op, Json args,
                                   std::uint64_t limit_ms) {
  ApprovalHost host = approval_host(run);
  co_return co_await ax::ask_person_and_wait(std::move(host), std::move(op), std::move(args), limit_ms);
}

void deliver_ask_answer(SessionRun& run, const Json& message) {
  std::lock_guard lock(run.mutex);
  deliver_ask_answer_locked(run.state.approvals, message);
}

}  // namespace ax
