#include "runner/stream_events.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude_stream/stream_lines.hpp"
#include "common/time_text.hpp"
#include "procs/runs_record.hpp"
#include "runner/run_control.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

bool is_task_subtype(std::string_view subtype) {
  return subtype == "task_started" || subtype == "task_progress" || subtype == "task_notification";
}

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

void handle_claude_stream_event(const std::shared_ptr<SessionRun>& run, std::string_view line,
                                PendingEditCopies* later) {
  // Most lines of an answer are text deltas: those are read with one scan,
  // every other line as a whole JSON tree.
  std::optional<std::string> quick_delta = quick_text_delta(line);
  std::optional<Json> parsed;
  if (!quick_delta) {
    parsed = parse_lenient(line);
    if (!parsed || !parsed->is_object()) return;
  }
  static const Json kNoTree;
  const Json& j = parsed ? *parsed : kNoTree;
  const auto& cfg = run->config();
  // The folder's tracker hears of edits before the tools run; it has its
  // own lock. A text delta tells it nothing.
  if (cfg.file_tracker && parsed) {
    if (later) {
      DeferringTouchSink sink(*cfg.file_tracker, *later);
      track_stream_line(run->tool_tracking, sink, j);
    } else {
      track_stream_line(run->tool_tracking, *cfg.file_tracker, j);
    }
  }
  auto type = quick_delta ? std::string("stream_event") : json_text_at(j, "type").value_or("");
  auto subtype = json_text_at(j, "subtype").value_or("");
  bool is_init = type == "system" && subtype == "init";
  // The MCP state has a lock of its own, never taken under the run lock.
  std::optional<SessionMcpState> mcp;
  if (is_init) mcp = copy_session_mcp_state(*run);

  RunEvents events;
  bool publish_later = false, take_back = false;
  std::optional<std::pair<pid_t, std::string>> record_session;
  {
    std::lock_guard lock(run->mutex);
    auto& st = run->state;
    std::int64_t now = now_ms();

    // Background tasks first: their event goes out before the line's own.
    TaskPublish publish = TaskPublish::nothing;
    if (type == "system" && is_task_subtype(subtype)) {
      if (task_line_counts(j)) publish = apply_task_line(st.tasks, j, subtype, st.claude_session_id, now);
    } else if (type == "assistant") {
      remember_tool_uses(st.tasks, j);
    } else if (type == "user") {
      publish = apply_task_tool_results(st.tasks, j);
    }
    if (publish_decision(st.tasks, publish, now, publish_later)) add_tasks_event(st, events);

    if (type == "user") {
      st.result_seen = false;
      auto uuid = json_text_at(j, "uuid");
      if (json_true_at(j, "isReplay") && uuid) take_in_joined_message(st, *uuid, events);
    } else if (is_init) {
      st.result_seen = false;
      cancel_join_watchdog(st);
      if (st.state == kRunIdle) set_run_state(st, kRunBusy, events);
      if (auto sid = json_text_at(j, "session_id")) {
        st.claude_session_id = *sid;
        if (st.process) record_session.emplace(st.process->pid, *sid);
        if (const Json* servers = json_at(j, "mcp_servers"); servers && servers->is_array())
          st.mcp_status = build_mcp_status_list(*mcp, cfg.pending_project_servers, *servers, cfg.clash_note);
        publish_start_started(*run, *sid);
        add_state_event(st, events, false);
        events.push_back(mcp_event(st.mcp_status));
      }
    } else if (type == "system" && subtype == "background_tasks_changed") {
      const Json* tasks = json_at(j, "tasks");
      st.claude_tasks = tasks != nullptr && tasks->is_array() ? *tasks : Json::array();
    } else if (type == "system" && subtype == "api_retry") {
      // A refused key is retried for minutes; the person hears of it now.
      if (auto refused = api_retry_auth_failure(j)) {
        if (report_run_error(*run, st, *refused, std::nullopt, events)) st.error_from_retry = true;
      }
    } else if (type == "result") {
      auto failure = result_failure_text(j);
      if (failure) report_run_error(*run, st, *failure, std::nullopt, events);
      // A retry that got through in the end leaves no error behind.
      if (!failure && st.error_from_retry) {
        st.last_error_code.reset();
        st.last_error.reset();
      }
      st.error_from_retry = false;
      // The turn an interrupt stopped is over: a later exit speaks for itself.
      st.interrupt_requested = false;
      st.streaming_text.clear();
      events.push_back(result_event(j));
      st.join_blocked = false;
      st.result_seen = true;
      if (st.last_error_code && !st.queue.empty()) {
        set_run_state(st, kRunIdle, events);
        take_back = true;
      } else {
        finish_turn(run, st, events);
      }
    } else if (type == "assistant") {
      st.result_seen = false;
      if (auto failure = assistant_failure_text(j)) report_run_error(*run, st, *failure, std::nullopt, events);
      st.streaming_text.clear();
      events.push_back(partial_event(""));
    } else if (type == "stream_event") {
      st.result_seen = false;
      if (auto delta = quick_delta ? quick_delta : stream_text_delta(j); delta && !delta->empty()) {
        st.streaming_text += *delta;
        events.push_back(partial_event(st.streaming_text));
      } else if (!quick_delta && stream_message_start(j)) {
        st.streaming_text.clear();
      }
    } else if (type == "control_request") {
      st.result_seen = false;
      const Json* request = json_at(j, "request");
      if (request != nullptr && json_text_at(*request, "subtype") == std::optional<std::string>("can_use_tool"))
        record_claude_prompt_locked(st.approvals, j, now, events);
      else
        (void)write_claude_line(st, unsupported_control_answer(j));
    } else if (type == "control_cancel_request") {
      // claude gave up a prompt (an interrupt while it waited): screens drop it.
      cancel_claude_prompt_locked(st.approvals, j, events);
    } else if (type == "control_response") {
      (void)deliver_control_response(st.control_requests, j);
    } else if (type == "command_lifecycle") {
      auto uuid = json_text_at(j, "command_uuid");
      if (json_text_at(j, "state") == std::optional<std::string>("started") && uuid) {
        st.result_seen = false;
        take_in_joined_message(st, *uuid, events);
      }
    }
  }
  if (record_session) set_run_session(record_session->first, record_session->second);
  broadcast_run_events(*run, events);
  if (publish_later) asio::co_spawn(run->executor(), publish_tasks_later(run), asio::detached);
  if (take_back) start_failed_turn_take_back(run);
}

}  // namespace ax
