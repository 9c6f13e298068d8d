/*
 * Builds the control requests sent to `claude` and reads what its answers mean. The body builders
 * and new_control_request_id supply what control_request_line wraps. deliver_control_response
 * pairs an answer line with its waiter by the request id and sends on the line's `response`
 * member. The waiter then passes its reply to control_outcome, cancel_result_code or
 * stop_task_outcome, which take an answer as done only when its `subtype` is "success".
 */
#include "claude_stream/control_requests.hpp"

#include "claude_stream/stream_lines.hpp"
#include "common/random.hpp"

namespace ax {

Json control_request_line(std::string_view id, const Json& request) {
  Json line = Json::object();
  line["type"] = "control_request";
  line["request_id"] = std::string(id);
  line["request"] = request;
  return line;
}

std::string control_subtype(const Json& request) { return json_text_at(request, "subtype").value_or(""); }

std::string new_control_request_id(std::string_view prefix) { return std::string(prefix) + uuid_v4(); }

ControlOutcome control_outcome(const Reply<Json>& reply, std::string_view subtype) {
  if (reply.end == ReplyEnd::dropped) return std::unexpected(ControlFailure{"failed", std::string(kSessionEnded)});
  if (reply.end == ReplyEnd::timed_out)
    return std::unexpected(ControlFailure{"unsupported", "Claude Code didn't answer " + std::string(subtype) + "."});
  // The value is read only once both other ends are ruled out; a dropped or timed out reply has
  // none to read.
  const Json& answer = *reply.value;
  if (!answer.is_object()) return std::unexpected(ControlFailure{"failed", "Claude Code said no."});
  if (json_text_at(answer, "subtype") == std::optional<std::string>("success")) {
    // Answers nest: from {"subtype":"success","response":{"a":1}} the caller gets {"a":1}.
    const Json* response = json_at(answer, "response");
    return response ? *response : Json(nullptr);
  }
  std::string message = json_text_at(answer, "error").value_or("Claude Code said no.");
  // Either sign is enough, so an answer without `error_code` still counts by how its text starts.
  // This must be worked out before `message` is moved away below.
  bool unsupported = json_text_at(answer, "error_code") == std::optional<std::string>("unsupported_request") ||
                     message.starts_with("Unsupported control request subtype");
  return std::unexpected(ControlFailure{unsupported ? "unsupported" : "failed", std::move(message)});
}

int cancel_result_code(const Reply<Json>& reply) {
  if (reply.end != ReplyEnd::value || !reply.value->is_object()) return 2;
  const Json& answer = *reply.value;
  if (json_text_at(answer, "subtype") != std::optional<std::string>("success")) return 2;
  const Json* response = json_at(answer, "response");
  // Success alone is not a cancel: without `cancelled` set to true the result is 1.
  return response && json_true_at(*response, "cancelled") ? 0 : 1;
}

Json cancel_async_message_request(std::string_view message_id) {
  Json r = Json::object();
  r["subtype"] = "cancel_async_message";
  r["message_uuid"] = std::string(message_id);
  return r;
}

Status stop_task_outcome(const Reply<Json>& reply) {
  if (reply.end != ReplyEnd::value)
    return fail("not_stopped", "Claude Code didn't answer: it may be too old to stop one task (update Claude Code).");
  // No object check is needed: json_text_at finds nothing in other values, which leads to the
  // general refusal below.
  const Json& answer = *reply.value;
  if (json_text_at(answer, "subtype") == std::optional<std::string>("success")) return {};
  return fail("not_stopped", json_text_at(answer, "error").value_or("Claude Code couldn't stop it."));
}

Json stop_task_request(std::string_view task_id) {
  Json r = Json::object();
  r["subtype"] = "stop_task";
  r["task_id"] = std::string(task_id);
  return r;
}

std::string control_response_request_id(const Json& line) {
  const Json* response = json_at(line, "response");
  if (response == nullptr || !response->is_object()) return "";
  // An id sent as the number 7 becomes "7", and a missing one becomes the empty text.
  return json_as_text(json_at(*response, "request_id"), "");
}

bool deliver_control_response(PendingControlRequests& pending, const Json& line) {
  auto it = pending.find(control_response_request_id(line));
  if (it == pending.end()) return false;
  // The sender is moved out first because erasing destroys the map's entry. With the entry gone, a
  // second answer under the same id returns false.
  ReplySender<Json> slot = std::move(it->second);
  pending.erase(it);
  const Json* response = json_at(line, "response");
  slot.send(response ? *response : Json::object());
  return true;
}

}  // namespace ax
