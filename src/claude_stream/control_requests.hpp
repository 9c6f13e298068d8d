// Control requests the host sends to a running `claude` (interrupt,
// stop_task, cancel_async_message, the MCP requests...) and the matching of
// its answers to the requesters that wait for them.
//
// A request is one `control_request` line; the requester registers a reply
// slot under the request id in the run's `PendingControlRequests` (under
// the run's lock), waits on it without the lock, and turns what the wait
// gave into a `ControlOutcome`. The stream handler hands each
// `control_response` line to `deliver_control_response`; the end of the
// process clears the table, which wakes every waiter with "The session
// ended.".
//
// Thread safety: free functions; the table is guarded by the run's lock.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/reply_slot.hpp"

namespace ax {

using PendingControlRequests = std::map<std::string, ReplySender<Json>>;

struct ControlFailure {
  std::string kind;  // "unsupported" (too old, or no answer in time) or "failed"
  std::string message;
  friend bool operator==(const ControlFailure&, const ControlFailure&) = default;
};
// Success: the answer's inner `response` member (null when absent).
using ControlOutcome = std::expected<Json, ControlFailure>;

inline constexpr std::string_view kNotRunningHere = "This session is not running here.";
inline constexpr std::string_view kSessionEnded = "The session ended.";

// {"type":"control_request","request_id":id,"request":request}
Json control_request_line(std::string_view id, const Json& request);
// The request's `subtype` when it is a string, else "".
std::string control_subtype(const Json& request);
// `prefix` followed by a fresh UUID ("interrupt_…", "stop_…", "cancel_…").
std::string new_control_request_id(std::string_view prefix);

ControlOutcome control_outcome(const Reply<Json>& reply, std::string_view subtype);

// cancel_async_message: 0 cancelled, 1 taken by claude already, 2 no result.
int cancel_result_code(const Reply<Json>& reply);
Json cancel_async_message_request(std::string_view message_id);

// stop_task: ok, or the sentence for the 409 answer.
Status stop_task_outcome(const Reply<Json>& reply);
Json stop_task_request(std::string_view task_id);
inline constexpr std::string_view kTaskNotRunning = "That task isn't running.";

// The `request_id` of a control_response line's `response` as text.
std::string control_response_request_id(const Json& line);
// Hands the line's `response` to the waiter of its id; false when nobody
// waits for it (the answer is dropped).
bool deliver_control_response(PendingControlRequests& pending, const Json& line);

}  // namespace ax
