/*
 * Keeps the questions waiting for a person and carries each answer back to whoever asked.
 * `pending` holds both the prompts read from `claude` lines and the session's own approvals; an
 * entry in `waiters` under the same id marks the latter, whose answer goes to a suspended
 * coroutine instead of being written as a line. `asks` holds the reply slots of free-form
 * questions. The functions ending in `_locked` take no lock themselves and rely on the caller
 * holding the tables' mutex; those that change `pending` append events for the caller to send. The
 * two coroutines lock only around table changes, and broadcast and wait outside the lock.
 */
#include "claude_stream/approvals.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "claude_stream/stream_lines.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace {

const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// Recording and cancelling both derive the key here, so even a line without an id, keyed
// "undefined", can be cancelled by another such line.
std::string record_id(const Json& line) {
  const Json* id = json_at(line, "request_id");
  return id == nullptr ? std::string("undefined") : json_as_text(id, "null");
}

// The match is exact, so any other word, "Allow" included, counts as a denial.
bool is_allowing(std::string_view decision) { return decision == "allow" || decision == "always"; }

}  // namespace

bool is_question_tool(std::string_view tool_name) {
  // Must stay lower case: only the letters of `tool_name` are folded, and only ASCII ones.
  constexpr std::string_view kQuestionTool = "askuserquestion";
  if (tool_name.size() != kQuestionTool.size()) return false;
  for (std::size_t i = 0; i < tool_name.size(); ++i) {
    const char c = tool_name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kQuestionTool[i]) return false;
  }
  return true;
}

// Absent, null and empty answers are all valid; {"Which one?": 3} is not, because every value must
// be a string.
bool valid_question_answers(const Json* answers) {
  if (answers == nullptr || answers->is_null()) return true;
  if (!answers->is_object()) return false;
  for (const auto& [question, answer] : answers->items())
    if (!answer.is_string()) return false;
  return true;
}

// Returns the first answer key that matches no asked question. Nullopt also covers the cases with
// nothing to check, such as another tool or no answers. For a question tool whose input lacks a
// `questions` array, any answer counts as unknown.
std::optional<std::string> unknown_question(const Json& record, const Json& answers) {
  if (!answers.is_object() || answers.empty() || !record.is_object()) return std::nullopt;
  if (!is_question_tool(json_text_at(record, "toolName").value_or(""))) return std::nullopt;
  const Json* input = json_at(record, "input");
  const Json* questions = input != nullptr && input->is_object() ? json_at(*input, "questions") : nullptr;
  auto asked = [questions](const std::string& text) {
    if (questions == nullptr || !questions->is_array()) return false;
    for (const Json& q : *questions)
      if (q.is_object() && json_text_at(q, "question") == text) return true;
    return false;
  };
  for (const auto& [question, answer] : answers.items())
    if (!asked(question)) return question;
  return std::nullopt;
}

std::string unknown_question_text(std::string_view question) {
  return fmt::format("\"{}\" is not one of the questions asked: give each answer under the text of its question.",
                     question);
}

// `tool` is the name to display and `toolName` the raw one, which the question checks compare.
// With a null `display_name` and `tool_name` "Bash", both are "Bash"; with neither given, `tool`
// is "a tool".
Json claude_approval_record(const Json& line, std::int64_t now) {
  const Json* request = json_at(line, "request");
  const Json& req = request != nullptr && request->is_object() ? *request : empty_object();
  Json a = Json::object();
  a["id"] = record_id(line);
  const Json* display = json_at(req, "display_name");
  const Json* tool_name = json_at(req, "tool_name");
  if (display != nullptr && !display->is_null())
    a["tool"] = json_as_text(display, "");
  else if (tool_name != nullptr && !tool_name->is_null())
    a["tool"] = json_as_text(tool_name, "");
  else
    a["tool"] = "a tool";
  // Left out when absent, so that an allowing answer carries no `updatedInput` made from nothing.
  if (const Json* input = json_at(req, "input")) a["input"] = *input;
  auto description = json_text_at(req, "description");
  a["description"] = description ? Json(*description) : Json(nullptr);
  const Json* suggestions = json_at(req, "permission_suggestions");
  a["suggestions"] = suggestions != nullptr && suggestions->is_array() ? *suggestions : Json::array();
  a["at"] = now;
  a["toolName"] = json_as_text(tool_name, "");
  return a;
}

Json unsupported_control_answer(const Json& line) {
  const Json* id = json_at(line, "request_id");
  Json response = Json::object();
  response["subtype"] = "error";
  // The id is echoed as the JSON value it came as, so a number stays a number.
  response["request_id"] = id != nullptr ? *id : Json(nullptr);
  response["error"] = "Not supported by Pelorcast";
  Json answer = Json::object();
  answer["type"] = "control_response";
  answer["response"] = std::move(response);
  return answer;
}

// Builds the inner part of the answer. A denial carries only a message; an approval sends the
// recorded input back, with the person's answers added for a question tool.
Json permission_behaviour(const Json& record, std::string_view decision, const std::optional<std::string>& message,
                          const Json& answers) {
  Json b = Json::object();
  if (!is_allowing(decision)) {
    b["behavior"] = "deny";
    b["message"] = message && !message->empty() ? *message : std::string("Denied from Pelorcast.");
    return b;
  }
  b["behavior"] = "allow";
  if (!record.is_object()) return b;
  if (const Json* input = json_at(record, "input")) b["updatedInput"] = *input;
  const bool answered = answers.is_object() && !answers.empty() && is_question_tool(json_text_at(record, "toolName").value_or(""));
  // Indexing creates the object when there was no input, but an input that is a string or array
  // cannot take a key and is left as it is.
  if (answered && (!b.contains("updatedInput") || b["updatedInput"].is_object())) b["updatedInput"]["answers"] = answers;
  const Json* suggestions = json_at(record, "suggestions");
  // The suggested permission changes are passed on only for "always"; a plain "allow" covers this
  // one request.
  if (decision == "always" && suggestions != nullptr && suggestions->is_array() && !suggestions->empty())
    b["updatedPermissions"] = *suggestions;
  return b;
}

Json permission_answer_line(std::string_view id, const Json& behaviour) {
  Json response = Json::object();
  // Says that the request was handled, for a denial too; the decision itself is in `behaviour`.
  response["subtype"] = "success";
  response["request_id"] = std::string(id);
  response["response"] = behaviour;
  Json line = Json::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return line;
}

Json approval_event(const Json& record) {
  Json e = Json::object();
  e["t"] = "approval";
  e["approval"] = record;
  return e;
}

Json approval_done_event(std::string_view id, std::string_view decision) {
  Json e = Json::object();
  e["t"] = "approval-done";
  e["id"] = std::string(id);
  e["decision"] = std::string(decision);
  return e;
}

// A second line with the same id replaces the pending record and announces it again.
void record_claude_prompt_locked(ApprovalTables& tables, const Json& line, std::int64_t now, std::vector<Json>& events) {
  Json record = claude_approval_record(line, now);
  std::string id = record["id"].get<std::string>();
  tables.pending[id] = record;
  events.push_back(approval_event(record));
}

void cancel_claude_prompt_locked(ApprovalTables& tables, const Json& line, std::vector<Json>& events) {
  std::string id = record_id(line);
  if (tables.waiters.contains(id) || !tables.pending.contains(id)) return;  // only Claude Code's own prompts
  tables.pending.erase(id);
  events.push_back(approval_done_event(id, "gone"));
}

// Settles one approval in one of two ways. An id with a waiter is the session's own: the decision
// is sent to the waiting coroutine, and `message`, `answers` and `write` are not used. Otherwise
// the record came from `claude` and is answered with a written line. An id found in neither table
// was settled earlier and fails with "already_answered".
Status answer_claude_permission_prompt_locked(ApprovalTables& tables, const std::string& id, std::string_view decision,
                                              const std::optional<std::string>& message,
                                              const ClaudeLineWriter& write, std::vector<Json>& events,
                                              const Json& answers) {
  if (auto w = tables.waiters.find(id); w != tables.waiters.end()) {
    ReplySender<std::string> slot = std::move(w->second);
    tables.waiters.erase(w);
    tables.pending.erase(id);
    // The waiter receives one of three words; "maybe", for example, becomes "deny".
    std::string normal = decision == "allow" ? "allow" : decision == "always" ? "always" : "deny";
    slot.send(normal);
    events.push_back(approval_done_event(id, normal));
    return {};
  }
  if (!tables.pending.contains(id)) return fail("already_answered", std::string(kAlreadyAnswered));
  if (is_allowing(decision)) {
    // Checked before anything is written or erased, so the prompt stays pending and can be
    // answered again with corrected keys.
    if (auto unknown = unknown_question(tables.pending[id], answers))
      return fail("bad_answers", unknown_question_text(*unknown));
  }
  Json behaviour = permission_behaviour(tables.pending[id], decision, message, answers);
  // The record is erased only after the write succeeded; a failed write leaves it pending and adds
  // no event.
  if (auto written = write(permission_answer_line(id, behaviour)); !written) return written;
  tables.pending.erase(id);
  events.push_back(approval_done_event(id, decision));
  return {};
}

void deny_pending_approvals_locked(ApprovalTables& tables, const ClaudeLineWriter& write, std::vector<Json>& events) {
  // The ids are copied first because each answer erases from `pending`, which would invalidate an
  // iterator over it.
  std::vector<std::string> ids;
  for (auto it = tables.pending.begin(); it != tables.pending.end(); ++it) ids.push_back(it.key());
  for (const auto& id : ids)
    (void)answer_claude_permission_prompt_locked(tables, id, "deny", std::nullopt, write, events);
}

// Closes everything without writing a line. Clearing the waiters destroys their senders, which
// wakes each `wait_for_session_approval` with a dropped reply and makes it return "gone".
void approvals_gone_locked(ApprovalTables& tables, std::vector<Json>& events) {
  for (auto it = tables.pending.begin(); it != tables.pending.end(); ++it)
    events.push_back(approval_done_event(it.key(), "gone"));
  tables.pending = Json::object();
  tables.waiters.clear();
}

// An id that is unknown, already answered or timed out is ignored. An empty `error` counts as
// none, and a result that is neither object nor array, such as 5, is delivered as {}.
void deliver_ask_answer_locked(ApprovalTables& tables, const Json& message) {
  auto id = json_text_at(message, "id");
  if (!id) return;
  auto it = tables.asks.find(*id);
  if (it == tables.asks.end()) return;
  ReplySender<AskReply> slot = std::move(it->second);
  tables.asks.erase(it);
  auto error = json_text_at(message, "error");
  if (error && !error->empty()) {
    slot.send(std::unexpected(*error));
    return;
  }
  const Json* result = json_at(message, "result");
  slot.send(result && (result->is_object() || result->is_array()) ? *result : Json::object());
}

Task<Result<std::string>> wait_for_session_approval(ApprovalHost host, Json record, std::uint64_t limit_ms) {
  std::string id = uuid_v4();
  if (!record.is_object()) record = Json::object();
  record["id"] = id;
  record["at"] = now_ms();
  record["own"] = true;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_reply_slot<std::string>(ex);
  {
    std::lock_guard lock(*host.mutex);
    // Tested under the same lock as the insertion, so the session cannot be seen as running and
    // the record added in two separate steps.
    if (host.ended && host.ended()) co_return fail("ended", "This session has ended.");
    host.tables->pending[id] = record;
    host.tables->waiters.erase(id);
    host.tables->waiters.emplace(id, std::move(tx));
  }
  // Sent only after the waiter is stored, so an immediate answer finds it.
  host.broadcast({approval_event(record)});
  auto reply = co_await rx.wait(wait_limit_ms(limit_ms));
  if (reply.end == ReplyEnd::value) co_return std::move(*reply.value);
  if (reply.end == ReplyEnd::dropped) co_return fail("gone", "The session ended before anyone answered.");
  // The wait ended without a reply, but an answer may still slip in before the lock is taken. The
  // table entries show which side came first.
  bool was_pending = false, answered = false;
  {
    std::lock_guard lock(*host.mutex);
    answered = host.tables->waiters.erase(id) == 0;  // an answer took the waiter just now
    was_pending = host.tables->pending.erase(id) > 0;
  }
  if (answered) {
    // The answering side sends while holding the lock, so its value is already in the slot and a
    // zero wait collects it rather than losing the decision.
    auto late = co_await rx.wait(std::chrono::milliseconds(0));
    if (late.end == ReplyEnd::value) co_return std::move(*late.value);
  }
  // Announced only if this call removed the record; otherwise whoever removed it has already added
  // its own closing event.
  if (was_pending) host.broadcast({approval_done_event(id, "expired")});
  co_return fail("expired", "Nobody answered in time.");
}

// Works like the approval wait but uses `asks` alone: nothing enters `pending`, and the reply
// comes through `deliver_ask_answer_locked`. A time-out and a dropped slot give the caller the
// same error text.
Task<AskReply> ask_person_and_wait(ApprovalHost host, std::string op, Json args, std::uint64_t limit_ms) {
  std::string id = uuid_v4();
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_reply_slot<AskReply>(ex);
  {
    std::lock_guard lock(*host.mutex);
    host.tables->asks.erase(id);
    host.tables->asks.emplace(id, std::move(tx));
  }
  Json ask = Json::object();
  ask["t"] = "ask";
  ask["id"] = id;
  ask["op"] = op;
  ask["args"] = std::move(args);
  host.broadcast({std::move(ask)});
  auto reply = co_await rx.wait(wait_limit_ms(limit_ms));
  if (reply.end == ReplyEnd::value) co_return std::move(*reply.value);
  {
    std::lock_guard lock(*host.mutex);
    // Without this the slot would outlive its reader; once it is gone, a late answer is ignored.
    host.tables->asks.erase(id);
  }
  co_return std::unexpected(std::string(kAskNotAnswered));
}

}  // namespace ax
