#include "runner/stream_events.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude_stream/stream_lines.hpp"
#include "claude_stream/stream_record.hpp"
#include "common/time_text.hpp"
#include "procs/runs_record.hpp"
#include "runner/run_control.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

// The folder's tracker hears of edits before the tools run (it has its own
// lock); the copies they ask for are kept for the caller.
class DeferringTouchSink : public FileTouchSink {
 public:
  DeferringTouchSink(FileTouchSink& real, PendingEditCopies& later) : real_(real), later_(later) {}
  void folder_snapshot() override { real_.folder_snapshot(); }
  void record_edit_touch(const std::string& id, const std::string& tool, const Json& input) override {
    later_.push_back(RecordingTouchSink::Edit{id, tool, input});
  }
  void record_bash_changes(const std::vector<std::string>& ids) override { real_.record_bash_changes(ids); }

 private:
  FileTouchSink& real_;
  PendingEditCopies& later_;
};

}  // namespace

void make_edit_copies(SessionRun& run, const PendingEditCopies& copies) {
  const auto& tracker = run.config().file_tracker;
  if (!tracker) return;
  for (const auto& c : copies) tracker->record_edit_touch(c.id, c.tool, c.input);
}

SessionMcpState copy_session_mcp_state(SessionRun& run) {
  std::lock_guard lock(run.mcp_mutex);
  return run.mcp;
}

void handle_claude_stream_event(const std::shared_ptr<SessionRun>& run, std::string_view text,
                                PendingEditCopies* later) {
  // The line is read once into its record; most lines of an answer are
  // deltas, read with one scan that also checks their UTF-8.
  StreamLine line = read_stream_line(text);
  if (std::holds_alternative<std::monostate>(line)) return;
  const auto& cfg = run->config();
  // The folder's tracker hears of edits before the tools run; it has its
  // own lock.
  if (cfg.file_tracker) {
    if (later) {
      DeferringTouchSink sink(*cfg.file_tracker, *later);
      track_stream_line(run->tool_tracking, sink, line);
    } else {
      track_stream_line(run->tool_tracking, *cfg.file_tracker, line);
    }
  }
  auto* init = std::get_if<InitLine>(&line);
  // The MCP state has a lock of its own, never taken under the run lock.
  std::optional<SessionMcpState> mcp;
  if (init) mcp = copy_session_mcp_state(*run);

  RunEvents events;
  bool publish_later = false, take_back = false;
  std::optional<std::pair<pid_t, std::string>> record_session;
  {
    RunLock lock(*run, events);
    auto& st = run->state;
    // Only task lines and prompts read the time: a delta, most lines, asks
    // the clock for nothing.
    const std::int64_t now = std::holds_alternative<PartialLine>(line) ? 0 : now_ms();

    // Background tasks first: their event goes out before the line's own.
    TaskPublish publish = TaskPublish::nothing;
    if (auto* task = std::get_if<TaskLine>(&line)) {
      if (task->counts) publish = apply_task_line(st.tasks, *task, st.claude_session_id, now);
    } else if (auto* assistant = std::get_if<AssistantLine>(&line)) {
      remember_tool_uses(st.tasks, assistant->tool_uses);
    } else if (auto* user = std::get_if<UserLine>(&line)) {
      publish = apply_task_tool_results(st.tasks, user->tool_results);
    }
    if (publish_decision(st.tasks, publish, now, publish_later)) add_tasks_event(st, events);

    if (auto* user = std::get_if<UserLine>(&line)) {
      st.result_seen = false;
      if (user->replay && user->uuid) take_in_joined_message(st, *user->uuid, events);
    } else if (init) {
      st.result_seen = false;
      cancel_join_watchdog(st);
      if (st.state == kRunIdle) set_run_state(st, kRunBusy, events);
      if (init->session_id) {
        const std::string& sid = *init->session_id;
        st.claude_session_id = sid;
        if (st.process) record_session.emplace(st.process->pid, sid);
        if (init->mcp_servers)
          st.mcp_status = build_mcp_status_list(*mcp, cfg.pending_project_servers, *init->mcp_servers, cfg.clash_note);
        publish_start_started(*run, sid);
        add_state_event(st, events, false);
        events.push_back(mcp_event(st.mcp_status));
      }
    } else if (auto* background = std::get_if<BackgroundTasksLine>(&line)) {
      st.claude_tasks = std::move(background->tasks);
    } else if (auto* retry = std::get_if<RetryLine>(&line)) {
      // A refused key is retried for minutes; the person hears of it now.
      if (retry->auth_failure) {
        if (report_run_error(*run, st, *retry->auth_failure, std::nullopt, events)) st.error_from_retry = true;
      }
    } else if (auto* result = std::get_if<ResultLine>(&line)) {
      const auto& failure = result->failure_text;
      if (failure) report_run_error(*run, st, *failure, std::nullopt, events);
      // A retry that got through in the end leaves no error behind.
      if (!failure && st.error_from_retry) {
        st.last_error_code.reset();
        st.last_error.reset();
      }
      st.error_from_retry = false;
      // The end of a turn a person's Stop cut says so, to every host that
      // mirrors it (a paired computer may have pressed it). The turn an
      // interrupt stopped is over: a later exit speaks for itself.
      Json ended = result_event(*result);
      if (st.interrupt_requested) ended["stopped"] = true;
      st.interrupt_requested = false;
      ++st.turn_ends;
      st.streaming_text.clear();
      const std::size_t end_at = events.size();
      events.push_back(std::move(ended));
      st.join_blocked = false;
      st.result_seen = true;
      if (st.last_error_code && !st.queue.empty()) {
        set_run_state(st, kRunIdle, events);
        take_back = true;
      } else if (finish_turn(run, st, events)) {
        // What waited in the queue is claude's next turn, begun with no
        // idle between: the end says so, and a mirror shows the session
        // at work through it.
        events[end_at]["nextTurn"] = true;
      }
    } else if (auto* assistant = std::get_if<AssistantLine>(&line)) {
      st.result_seen = false;
      if (assistant->failure_text) report_run_error(*run, st, *assistant->failure_text, std::nullopt, events);
      st.streaming_text.clear();
      events.push_back(partial_event(""));
    } else if (auto* partial = std::get_if<PartialLine>(&line)) {
      st.result_seen = false;
      if (partial->kind == PartialLine::Kind::text_delta && !partial->text.empty()) {
        st.streaming_text += partial->text;
        events.push_back(partial_event(st.streaming_text));
      } else if (partial->kind == PartialLine::Kind::message_start) {
        st.streaming_text.clear();
      }
    } else if (auto* request = std::get_if<ControlRequestLine>(&line)) {
      st.result_seen = false;
      if (request->can_use_tool)
        record_claude_prompt_locked(st.approvals, request->line, now, events);
      else
        (void)write_claude_line(st, unsupported_control_answer(request->line));
    } else if (auto* cancel = std::get_if<ControlCancelLine>(&line)) {
      // claude gave up a prompt (an interrupt while it waited): screens drop it.
      cancel_claude_prompt_locked(st.approvals, cancel->line, events);
    } else if (auto* response = std::get_if<ControlResponseLine>(&line)) {
      (void)deliver_control_response(st.control_requests, response->line);
    } else if (auto* lifecycle = std::get_if<CommandLifecycleLine>(&line)) {
      if (lifecycle->started && lifecycle->command_uuid) {
        st.result_seen = false;
        take_in_joined_message(st, *lifecycle->command_uuid, events);
      }
    }
  }
  if (record_session) set_run_session(record_session->first, record_session->second);
  if (publish_later) asio::co_spawn(run->executor(), publish_tasks_later(run), asio::detached);
  if (take_back) start_failed_turn_take_back(run);
}

}  // namespace ax
