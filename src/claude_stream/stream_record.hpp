// One line of `claude`'s stream-json output as a typed record, read in one
// place: `read_stream_line` gives the alternative of the line's kind with
// the members the host acts on already taken out, so the run's handler, the
// folder's file tracker and the task list each take the record and none
// walks the line's JSON again.
//
// The two delta kinds most lines are (a text delta, a piece of a tool's
// input) are read with one scan and no JSON tree when written the way
// `claude` writes them (`quick_stream_delta`); the other common kinds are
// walked in place without a tree (stream_scan.hpp), and the rest are parsed
// once, only the control lines keeping their tree (the prompt and the
// answer read it). Each way gives the same record. A line that is not a
// JSON object, an unknown kind and a kind the host does nothing with are
// `std::monostate`.
//
// Conventions as in stream_lines.hpp: a member absent or of an unexpected
// JSON type counts as absent.
//
// Thread safety: free functions without state (the scan keeps buffers per
// thread); records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace ax {

// A `tool_use` block of an assistant message, or one streamed block by block.
struct ToolUseBlock {
  std::string id;    // "" when absent
  std::string name;  // "" when absent
  Json input;        // null when absent (and for a streamed block)
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

// A `tool_result` block of a user line.
struct ToolResultBlock {
  std::string tool_use_id;  // "" when absent
  // The result's text: a string content as it is, an array's `text`
  // members one a line ("" for an element without one).
  std::string text;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

// `system` / `init`: a turn starts.
struct InitLine {
  std::optional<std::string> session_id;
  std::optional<Json> mcp_servers;  // only an array
  friend bool operator==(const InitLine&, const InitLine&) = default;
};

// `assistant`: a whole message of the answer.
struct AssistantLine {
  std::vector<ToolUseBlock> tool_uses;      // in the message's order
  std::optional<std::string> failure_text;  // for a line with a string `error`
  friend bool operator==(const AssistantLine&, const AssistantLine&) = default;
};

// `stream_event`: a piece of the message being streamed.
struct PartialLine {
  enum class Kind {
    other,          // an event the host does nothing with
    message_start,  // a new message
    tool_start,     // content_block_start of a tool_use block
    text_delta,     // a text delta; `text` may be empty
    input_delta,    // a piece of a tool's input JSON in `text`
    block_stop,     // content_block_stop
  };
  Kind kind = Kind::other;
  std::string parent;       // parent_tool_use_id; "" at the top level
  std::int64_t index = 0;   // the event's block index; 0 when absent or negative
  std::string text;
  ToolUseBlock tool;        // tool_start: the block's id and name
  friend bool operator==(const PartialLine&, const PartialLine&) = default;
};

// `user`: the person's message or the tools' results.
struct UserLine {
  bool replay = false;               // isReplay is true
  std::optional<std::string> uuid;
  std::vector<ToolResultBlock> tool_results;
  friend bool operator==(const UserLine&, const UserLine&) = default;
};

// `result`: the turn's end.
struct ResultLine {
  bool ok = false;  // subtype "success" and `is_error` not true
  std::string text;  // the result as text ("" when absent)
  Json cost;         // total_cost_usd when a number, else null
  std::optional<std::string> failure_text;  // when not ok
  friend bool operator==(const ResultLine&, const ResultLine&) = default;
};

// `control_request`, `control_cancel_request`, `control_response`: the
// whole line, which the approvals and the control-request table read.
struct ControlRequestLine {
  bool can_use_tool = false;  // a permission prompt
  Json line;
  friend bool operator==(const ControlRequestLine&, const ControlRequestLine&) = default;
};
struct ControlCancelLine {
  Json line;
  friend bool operator==(const ControlCancelLine&, const ControlCancelLine&) = default;
};
struct ControlResponseLine {
  Json line;
  friend bool operator==(const ControlResponseLine&, const ControlResponseLine&) = default;
};

// `system` / task_started, task_progress, task_notification: a background
// task's news. Texts are non-empty strings only.
struct TaskLine {
  enum class Kind { started, progress, notification };
  struct Usage {
    std::optional<std::uint64_t> total_tokens, tool_uses, duration_ms;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  Kind kind = Kind::started;
  // Not a subagent's own (owned_by_subagent, a parent_task_id) and with a
  // task id: only such lines touch the run's task list.
  bool counts = false;
  std::optional<std::string> task_id, tool_use_id, description, task_type, subagent_type, prompt, status, summary,
      output_file;
  bool backgrounded = false;  // is_backgrounded is true
  std::optional<Usage> usage;  // when `usage` is an object
  friend bool operator==(const TaskLine&, const TaskLine&) = default;
};

// `system` / background_tasks_changed: Claude Code's own task list.
struct BackgroundTasksLine {
  Json tasks = Json::array();  // the array, else empty
  friend bool operator==(const BackgroundTasksLine&, const BackgroundTasksLine&) = default;
};

// `system` / api_retry.
struct RetryLine {
  // The text for the failure classifier when the retry says the
  // credentials were refused (api_retry_auth_failure).
  std::optional<std::string> auth_failure;
  friend bool operator==(const RetryLine&, const RetryLine&) = default;
};

// `command_lifecycle`: a queued message's progress.
struct CommandLifecycleLine {
  bool started = false;  // state "started"
  std::optional<std::string> command_uuid;
  friend bool operator==(const CommandLifecycleLine&, const CommandLifecycleLine&) = default;
};

using StreamLine = std::variant<std::monostate, InitLine, AssistantLine, PartialLine, UserLine, ResultLine,
                                ControlRequestLine, ControlCancelLine, ControlResponseLine, TaskLine,
                                BackgroundTasksLine, RetryLine, CommandLifecycleLine>;

// The record of one line of the child's output as it came: bytes that are
// not UTF-8 are read as decode_utf8_lossy gives them. A delta of the quick
// kind is scanned once, its UTF-8 checked by the same scan; any other line
// is checked whole first.
StreamLine read_stream_line(std::string_view line);
// The record of a line already parsed (its members are moved out).
StreamLine stream_line_of(Json line);

// A `content_block_delta` line of a text or tool-input delta written the
// way `claude` writes it:
//   {"type":"stream_event","event":{"type":"content_block_delta","index":N,
//    "delta":{"type":"text_delta","text":"…"}},<more members>}
// (or "input_json_delta" with "partial_json"), the members after the event
// strings, null or booleans under other keys, with no spaces between
// tokens; a string parent_tool_use_id among them is kept. Such a line means
// exactly its delta, so it is read with one scan; nothing for every other
// line, also for one that may well be a delta in another shape (those go
// through the full reader) and for one that is not valid UTF-8 (the scan
// checks every byte it passes).
std::optional<PartialLine> quick_stream_delta(std::string_view line);

// The text of a text delta `quick_stream_delta` reads (it may be empty).
std::optional<std::string> quick_text_delta(std::string_view line);

// {"t":"result","ok":B,"text":T,"costUsd":C}
Json result_event(const ResultLine& result);

}  // namespace ax
