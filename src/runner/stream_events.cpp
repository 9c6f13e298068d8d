#include "runner/stream_events.hpp"

#include "common/time_text.hpp"
#include "procs/runs_record.hpp"

namespace ax {

namespace {

const Json* member(const Json& j, std::string_view key) { return j.is_object() ? json_member(j, key) : nullptr; }

std::optional<std::string> string_member(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A value as text: strings as they are, other JSON as its compact text.
std::string as_text(const Json* v, std::string absent) {
  if (v == nullptr || v->is_null()) return absent;
  if (v->is_string()) return v->get<std::string>();
  return dump_compact(*v);
}

Json approval_record(const Json& line, std::int64_t now) {
  const Json* request = member(line, "request");
  static const Json empty = Json::object();
  const Json& req = request != nullptr ? *request : empty;
  Json a = Json::object();
  const Json* rid = member(line, "request_id");
  a["id"] = rid == nullptr ? std::string("undefined") : as_text(rid, "null");
  const Json* display = member(req, "display_name");
  const Json* tool_name = member(req, "tool_name");
  if (display != nullptr && !display->is_null())
    a["tool"] = as_text(display, "");
  else if (tool_name != nullptr && !tool_name->is_null())
    a["tool"] = as_text(tool_name, "");
  else
    a["tool"] = "a tool";
  if (const Json* input = member(req, "input")) a["input"] = *input;
  auto description = string_member(req, "description");
  a["description"] = description ? Json(*description) : Json(nullptr);
  const Json* suggestions = member(req, "permission_suggestions");
  a["suggestions"] = suggestions != nullptr && suggestions->is_array() ? *suggestions : Json::array();
  a["at"] = now;
  a["toolName"] = as_text(tool_name, "");
  return a;
}

std::string block_texts(const Json* content) {
  std::string out;
  if (content == nullptr || !content->is_array()) return out;
  bool first = true;
  for (const auto& b : *content) {
    if (!first) out += ' ';
    first = false;
    if (auto t = string_member(b, "text")) out += *t;
  }
  return out;
}

}  // namespace

void handle_claude_stream_event(const std::shared_ptr<SessionRun>& run, std::string_view line) {
  auto parsed = parse_lenient(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& j = *parsed;
  auto type = string_member(j, "type").value_or("");
  auto subtype = string_member(j, "subtype").value_or("");

  RunEvents events;
  std::optional<std::pair<pid_t, std::string>> record_session;
  {
    std::lock_guard lock(run->mutex);
    auto& st = run->state;
    if (type == "user") {
      st.result_seen = false;
      const Json* replay = member(j, "isReplay");
      auto uuid = string_member(j, "uuid");
      if (replay != nullptr && replay->is_boolean() && replay->get<bool>() && uuid)
        take_in_joined_message(st, *uuid, events);
    } else if (type == "system" && subtype == "init") {
      st.result_seen = false;
      cancel_join_watchdog(st);
      if (st.state == kRunIdle) set_run_state(st, kRunBusy, events);
      if (auto sid = string_member(j, "session_id")) {
        st.claude_session_id = *sid;
        if (st.process) record_session.emplace(st.process->pid, *sid);
        publish_start_started(*run, *sid);
        add_state_event(st, events, false);
        Json m = Json::object();
        m["t"] = "mcp";
        m["mcp"] = st.mcp_status;
        events.push_back(std::move(m));
      }
    } else if (type == "system" && subtype == "background_tasks_changed") {
      const Json* tasks = member(j, "tasks");
      st.claude_tasks = tasks != nullptr && tasks->is_array() ? *tasks : Json::array();
    } else if (type == "result") {
      bool success = subtype == "success";
      const Json* is_error = member(j, "is_error");
      bool flagged = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
      std::string text = as_text(member(j, "result"), "");
      if (!success || flagged) {
        const Json* errors = member(j, "errors");
        std::string failure = text + " " + (errors != nullptr ? dump_compact(*errors) : std::string("\"\""));
        report_run_error(*run, st, failure, std::nullopt, events);
      }
      st.streaming_text.clear();
      Json r = Json::object();
      r["t"] = "result";
      // A turn that failed is not reported as a success, whatever its subtype.
      r["ok"] = success && !flagged;
      r["text"] = text;
      const Json* cost = member(j, "total_cost_usd");
      r["costUsd"] = cost != nullptr && cost->is_number() ? *cost : Json(nullptr);
      events.push_back(std::move(r));
      st.join_blocked = false;
      st.result_seen = true;
      if (st.last_error_code && !st.queue.empty())
        set_run_state(st, kRunIdle, events);
      else
        finish_turn(run, st, events);
    } else if (type == "assistant") {
      st.result_seen = false;
      if (auto err = string_member(j, "error")) {
        const Json* message = member(j, "message");
        std::string failure = *err + " " + block_texts(message != nullptr ? member(*message, "content") : nullptr);
        report_run_error(*run, st, failure, std::nullopt, events);
      }
      st.streaming_text.clear();
      Json p = Json::object();
      p["t"] = "partial";
      p["text"] = "";
      events.push_back(std::move(p));
    } else if (type == "stream_event") {
      st.result_seen = false;
      const Json* ev = member(j, "event");
      auto ev_type = ev != nullptr ? string_member(*ev, "type") : std::nullopt;
      if (ev_type == std::optional<std::string>("content_block_delta")) {
        const Json* delta = member(*ev, "delta");
        auto dtype = delta != nullptr ? string_member(*delta, "type") : std::nullopt;
        auto dtext = delta != nullptr ? string_member(*delta, "text") : std::nullopt;
        if (dtype == std::optional<std::string>("text_delta") && dtext && !dtext->empty()) {
          st.streaming_text += *dtext;
          Json p = Json::object();
          p["t"] = "partial";
          p["text"] = st.streaming_text;
          events.push_back(std::move(p));
        }
      } else if (ev_type == std::optional<std::string>("message_start")) {
        st.streaming_text.clear();
      }
    } else if (type == "control_request") {
      st.result_seen = false;
      const Json* request = member(j, "request");
      if (request != nullptr && string_member(*request, "subtype") == std::optional<std::string>("can_use_tool")) {
        Json record = approval_record(j, now_ms());
        std::string id = record["id"].get<std::string>();
        st.pending_approvals[id] = record;
        Json a = Json::object();
        a["t"] = "approval";
        a["approval"] = std::move(record);
        events.push_back(std::move(a));
      } else {
        const Json* rid = member(j, "request_id");
        Json response = Json::object();
        response["subtype"] = "error";
        response["request_id"] = rid != nullptr ? *rid : Json(nullptr);
        response["error"] = "Not supported by Pelorcast";
        Json answer = Json::object();
        answer["type"] = "control_response";
        answer["response"] = std::move(response);
        (void)write_claude_line(st, answer);
      }
    } else if (type == "command_lifecycle") {
      auto uuid = string_member(j, "command_uuid");
      if (string_member(j, "state") == std::optional<std::string>("started") && uuid) {
        st.result_seen = false;
        take_in_joined_message(st, *uuid, events);
      }
    }
  }
  if (record_session) set_run_session(record_session->first, record_session->second);
  broadcast_run_events(*run, events);
}

}  // namespace ax
