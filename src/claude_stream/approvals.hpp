// Questions a run holds for the person: Claude Code's permission prompts
// (`can_use_tool` control requests), the host's own approvals that its
// tools wait for, and asks to the person's own screen.
//
// `ApprovalTables` lives in the run's state, guarded by the run's lock. The
// `*_locked` calls expect that lock to be held; they append the events
// they make, which the caller broadcasts after releasing the lock. The two
// waits (`wait_for_session_approval`, `ask_person_and_wait`) take the lock
// themselves, only to register and clean up.
//
// Only the decisions "allow" and "always" allow anything; every other
// decision denies.
//
// A question the model asks the person (the question tool) is a prompt
// like any other; its answers travel back inside the allowed input, as an
// `answers` object keyed by each question's text.
//
// Thread safety: the tables are guarded by the run's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/reply_slot.hpp"

namespace ax {

using AskReply = std::expected<Json, std::string>;

struct ApprovalTables {
  Json pending = Json::object();  // id -> approval record, in arrival order
  std::map<std::string, ReplySender<std::string>> waiters;
  std::map<std::string, ReplySender<AskReply>> asks;
};

// Writes one JSON line to `claude`'s input (the run's write, under its lock).
using ClaudeLineWriter = std::function<Status(const Json&)>;

inline constexpr std::string_view kAlreadyAnswered = "That request was already answered.";
inline constexpr std::string_view kBadAnswers =
    "The answers must be an object that gives each question's text its answer as text.";
// What an ask gives when no screen answered within its limit.
inline constexpr std::string_view kAskNotAnswered =
    "The person's Pelorcast did not answer: it may be closed, or not following this session right now.";

// Whether the tool is Claude Code's question tool, in any mix of cases.
bool is_question_tool(std::string_view tool_name);
// A screen's `answers`: an object of texts (none, or null, is valid too).
bool valid_question_answers(const Json* answers);
// The first of `answers`' keys that is not the text of one of the
// questions the record's question tool asks; none for another prompt, or
// when every answer is to a question asked.
std::optional<std::string> unknown_question(const Json& record, const Json& answers);
// The refusal of answers to a question that was not asked.
std::string unknown_question_text(std::string_view question);

// The approval record of a can_use_tool control_request line.
Json claude_approval_record(const Json& line, std::int64_t now);
// The answer to a control request the host does not serve.
Json unsupported_control_answer(const Json& line);
// {"behavior":"allow",...} or {"behavior":"deny","message":...}; an allowed
// question with answers (a non-empty object) carries them in its
// `updatedInput`, other prompts ignore them.
Json permission_behaviour(const Json& record, std::string_view decision, const std::optional<std::string>& message,
                          const Json& answers = Json());
Json permission_answer_line(std::string_view id, const Json& behaviour);
Json approval_event(const Json& record);
Json approval_done_event(std::string_view id, std::string_view decision);

// A can_use_tool line: stores the record and adds the approval event.
void record_claude_prompt_locked(ApprovalTables& tables, const Json& line, std::int64_t now, std::vector<Json>& events);
// A control_cancel_request line: claude gave the prompt up (an interrupt
// while it waited); the approval is removed and screens told it is gone.
void cancel_claude_prompt_locked(ApprovalTables& tables, const Json& line, std::vector<Json>& events);

// A screen's decision for a host approval or a Claude Code prompt.
// Errors: "already_answered" (nothing waits under the id), "bad_answers"
// (an allow whose answers name a question the prompt did not ask), or the
// write's error; the prompt then stays pending.
// `answers` are a question's (permission_behaviour).
Status answer_claude_permission_prompt_locked(ApprovalTables& tables, const std::string& id, std::string_view decision,
                                              const std::optional<std::string>& message,
                                              const ClaudeLineWriter& write, std::vector<Json>& events,
                                              const Json& answers = Json());

// Denies everything pending (an interrupt): host approvals' waiters get
// "deny", Claude Code prompts a deny answer.
void deny_pending_approvals_locked(ApprovalTables& tables, const ClaudeLineWriter& write, std::vector<Json>& events);

// End of the process: every pending approval is done with "gone" and the
// host approvals' waiters are dropped. Asks are left to their limits.
void approvals_gone_locked(ApprovalTables& tables, std::vector<Json>& events);

// A screen's {"t":"answer",...} message.
void deliver_ask_answer_locked(ApprovalTables& tables, const Json& message);

// What the two waits need of their run.
struct ApprovalHost {
  std::shared_ptr<void> keep;  // holds the run while the wait lives
  std::mutex* mutex = nullptr;
  ApprovalTables* tables = nullptr;
  std::function<bool()> ended;  // under the lock: the run's process has exited for good
  std::function<void(const std::vector<Json>&)> broadcast;
};

// "allow", "always" or "deny"; errors "ended", "expired", "gone".
Task<Result<std::string>> wait_for_session_approval(ApprovalHost host, Json record, std::uint64_t limit_ms);
// The screen's result, or its error text, or the no-answer text.
Task<AskReply> ask_person_and_wait(ApprovalHost host, std::string op, Json args, std::uint64_t limit_ms);

}  // namespace ax
