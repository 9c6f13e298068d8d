#include "runner/stream_events.hpp"

#include "claude_stream/approvals.hpp"
#include "claude_stream/control_requests.hpp"
#include "claude_stream/stream_lines.hpp"
#include "common/time_text.hpp"
#include "procs/runs_record.hpp"

namespace ax {

namespace {

bool is(const std::optional<std::string>& value, std::string_view text) { return value && *value == text; }

}  // namespace

void handle_claude_stream_event(const std::shared_ptr<SessionRun>& run, std::string_view line) {
  auto parsed = parse_lenient(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& j = *parsed;
  auto type = json_text_at(j, "type").value_or("");
  auto subtype = json_text_at(j, "subtype").value_or("");

  RunEvents events;
  std::optional<std::pair<pid_t, std::string>> record_session;
  {
    std::lock_guard lock(run->mutex);
    auto& st = run->state;
    if (type == "user") {
      st.result_seen = false;
      auto uuid = json_text_at(j, "uuid");
      if (json_true_at(j, "isReplay") && uuid) take_in_joined_message(st, *uuid, events);
    } else if (type == "system" && subtype == "init") {
      st.result_seen = false;
      cancel_join_watchdog(st);
      if (st.state == kRunIdle) set_run_state(st, kRunBusy, events);
      if (auto sid = json_text_at(j, "session_id")) {
        st.claude_session_id = *sid;
        if (st.process) record_session.emplace(st.process->pid, *sid);
        publish_start_started(*run, *sid);
        add_state_event(st, events, false);
        events.push_back(mcp_event(st.mcp_status));
      }
    } else if (type == "system" && subtype == "background_tasks_changed") {
      const Json* tasks = json_at(j, "tasks");
      st.claude_tasks = tasks != nullptr && tasks->is_array() ? *tasks : Json::array();
    } else if (type == "system" && subtype == "api_retry") {
      // A refused key is retried for minutes: say so at the first retry.
      if (auto failure = api_retry_auth_failure(j)) report_run_error(*run, st, *failure, std::nullopt, events);
    } else if (type == "result") {
      if (auto failure = result_failure_text(j)) report_run_error(*run, st, *failure, std::nullopt, events);
      st.streaming_text.clear();
      events.push_back(result_event(j));
      st.join_blocked = false;
      st.result_seen = true;
      if (st.last_error_code && !st.queue.empty())
        set_run_state(st, kRunIdle, events);
      else
        finish_turn(run, st, events);
    } else if (type == "assistant") {
      st.result_seen = false;
      if (auto failure = assistant_failure_text(j)) report_run_error(*run, st, *failure, std::nullopt, events);
      st.streaming_text.clear();
      events.push_back(partial_event(""));
    } else if (type == "stream_event") {
      st.result_seen = false;
      if (auto delta = stream_text_delta(j)) {
        st.streaming_text += *delta;
        events.push_back(partial_event(st.streaming_text));
      } else if (stream_message_start(j)) {
        st.streaming_text.clear();
      }
    } else if (type == "control_request") {
      st.result_seen = false;
      const Json* request = json_at(j, "request");
      if (request != nullptr && is(json_text_at(*request, "subtype"), "can_use_tool"))
        record_claude_prompt_locked(st.approvals, j, now_ms(), events);
      else
        (void)write_claude_line(st, unsupported_control_answer(j));
    } else if (type == "control_cancel_request") {
      cancel_claude_prompt_locked(st.approvals, j, events);
    } else if (type == "control_response") {
      deliver_control_response(st.control_requests, j);
    } else if (type == "command_lifecycle") {
      auto uuid = json_text_at(j, "command_uuid");
      if (is(json_text_at(j, "state"), "started") && uuid) {
        st.result_seen = false;
        take_in_joined_message(st, *uuid, events);
      }
    }
  }
  if (record_session) set_run_session(record_session->first, record_session->second);
  broadcast_run_events(*run, events);
}

}  // namespace ax
