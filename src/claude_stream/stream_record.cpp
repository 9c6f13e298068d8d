/*
 * Turns one line of output into a typed StreamLine with three readers, tried from cheapest to
 * dearest. read_stream_line first tries quick_stream_delta, which matches the fixed spelling of a
 * delta in the raw bytes; what it declines goes to scan_stream_line, and what that declines is
 * parsed into a Json tree for stream_line_of. There the line's type picks a function that mostly
 * moves strings and subtrees out of the tree into the record, so the order of reads and takes
 * matters. The readers must agree on the record of a line, so a change of meaning in one belongs
 * in the others too.
 */
#include "claude_stream/stream_record.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include "claude_stream/stream_lines.hpp"
#include "claude_stream/stream_scan.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`, or -1.
int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A JSON string whose opening quote is just before `pos`: moves `pos` past
// its closing quote and, when `out` is given, appends the decoded text.
// False for anything JSON does not allow in a string and for bytes that
// are not UTF-8, which the scan checks as it goes.
bool scan_string(std::string_view s, std::size_t& pos, std::string* out) {
  // Each turn copies one run of plain bytes and then deals with the byte that ended it: a closing
  // quote ends the string, an escape is decoded and the loop goes on. On false, `pos` and `out`
  // may already have moved on, so the caller drops both.
  for (;;) {
    std::size_t run = json_plain_utf8_run_end(s, pos);
    if (out) out->append(s.data() + pos, run - pos);
    pos = run;
    if (pos >= s.size()) return false;
    const auto stop = static_cast<unsigned char>(s[pos]);
    // The run stopped at a raw control byte or at a byte that is not part of valid UTF-8. Past
    // this check the code takes whatever is not a quote for a backslash.
    if (stop < 0x20 || stop >= 0x80) return false;
    if (s[pos] == '"') {
      ++pos;
      return true;
    }
    if (++pos >= s.size()) return false;
    char e = s[pos++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        int hi = hex4(s, pos);
        if (hi < 0) return false;
        pos += 4;
        char32_t c = static_cast<char32_t>(hi);
        // A low surrogate with no high one before it names no character, so the string is refused.
        if (hi >= 0xDC00 && hi <= 0xDFFF) return false;
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (pos + 2 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return false;
          int lo = hex4(s, pos + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          pos += 6;
          c = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        }
        if (out) append_utf8(*out, c);
        // Skips the push below, which would add a NUL byte after the character.
        continue;
      }
      default: return false;
    }
    if (out) out->push_back(plain);
  }
}

// Inlined, so that a short literal is compared in place rather than by a
// call for each member of a line.
[[gnu::always_inline]] inline bool take(std::string_view s, std::size_t& pos, std::string_view literal) {
  // `pos` must not be past the end, or the unsigned subtraction would wrap and let memcmp read
  // outside the line. A mismatch leaves `pos` where it was, so callers can try one literal after
  // another.
  if (s.size() - pos < literal.size() || std::memcmp(s.data() + pos, literal.data(), literal.size()) != 0)
    return false;
  pos += literal.size();
  return true;
}

// The member of an object, to move from; nullptr for an absent one or a
// value that is no object.
Json* member_of(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-empty string member, moved out; nothing for anything else.
std::optional<std::string> take_text(Json& object, std::string_view key) {
  Json* v = member_of(object, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  // Moving leaves the member in the tree with unspecified text, so it has to be read by has_text
  // or json_text_at before it is taken, not after.
  return std::move(v->get_ref<std::string&>());
}

// A string member as it is (empty too), moved out.
std::optional<std::string> take_any_text(Json& object, std::string_view key) {
  Json* v = member_of(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::move(v->get_ref<std::string&>());
}

bool has_text(const Json& object, std::string_view key) {
  const Json* v = json_at(object, key);
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

std::optional<std::uint64_t> count_at(const Json& object, std::string_view key) {
  const Json* v = json_at(object, key);
  return v ? json_u64(*v) : std::nullopt;
}

// The block list at message.content, or nullptr when a step on the way is missing or has another
// type; a message whose content is a plain string therefore yields no blocks. The pointer leads
// into `line`, and the callers move members out through it.
Json* content_of(Json& line) {
  Json* message = member_of(line, "message");
  Json* content = message != nullptr && message->is_object() ? member_of(*message, "content") : nullptr;
  return content != nullptr && content->is_array() ? content : nullptr;
}

bool is_block_of(const Json& block, std::string_view type) {
  return json_text_at(block, "type") == std::optional<std::string>(type);
}

AssistantLine assistant_line(Json& line) {
  AssistantLine out;
  out.failure_text = assistant_failure_text(line);
  if (Json* content = content_of(line)) {
    for (auto& block : *content) {
      if (!is_block_of(block, "tool_use")) continue;
      ToolUseBlock tool;
      tool.id = take_any_text(block, "id").value_or("");
      tool.name = take_any_text(block, "name").value_or("");
      if (Json* input = member_of(block, "input")) tool.input = std::move(*input);
      out.tool_uses.push_back(std::move(tool));
    }
  }
  return out;
}

UserLine user_line(Json& line) {
  UserLine out;
  out.replay = json_true_at(line, "isReplay");
  out.uuid = take_any_text(line, "uuid");
  if (Json* content = content_of(line)) {
    for (auto& block : *content) {
      if (!is_block_of(block, "tool_result")) continue;
      ToolResultBlock result;
      result.tool_use_id = take_any_text(block, "tool_use_id").value_or("");
      if (Json* c = member_of(block, "content"); c != nullptr && c->is_string()) {
        result.text = std::move(c->get_ref<std::string&>());
      } else if (c != nullptr && c->is_array()) {
        // Newlines go between elements, also around one without a text, so the lines match the
        // elements: "a", an element without text and "b" give "a\n\nb".
        bool first = true;
        for (const auto& e : *c) {
          if (!first) result.text += '\n';
          first = false;
          if (auto t = json_text_at(e, "text")) result.text += *t;
        }
      }
      out.tool_results.push_back(std::move(result));
    }
  }
  return out;
}

// Takes the line const: the result text is read twice, once for `text` and again inside
// result_failure_text, so it must not be moved out.
ResultLine result_line(const Json& line) {
  ResultLine out;
  out.ok = result_line_ok(line);
  out.text = json_as_text(json_at(line, "result"), "");
  const Json* cost = json_at(line, "total_cost_usd");
  out.cost = cost != nullptr && cost->is_number() ? *cost : Json(nullptr);
  out.failure_text = result_failure_text(line);
  return out;
}

PartialLine partial_line(Json& line) {
  PartialLine out;
  out.parent = json_text_at(line, "parent_tool_use_id").value_or("");
  Json* event = member_of(line, "event");
  if (event == nullptr || !event->is_object()) return out;
  if (const Json* index = member_of(*event, "index")) {
    auto n = json_i64(*index);
    out.index = n && *n >= 0 ? *n : 0;
  }
  auto type = json_text_at(*event, "type").value_or("");
  if (type == "message_start") {
    out.kind = PartialLine::Kind::message_start;
  } else if (type == "content_block_start") {
    Json* block = member_of(*event, "content_block");
    // The start of another kind of block stays `other`; its index and parent are filled in all the
    // same.
    if (block == nullptr || !is_block_of(*block, "tool_use")) return out;
    out.kind = PartialLine::Kind::tool_start;
    out.tool.id = take_any_text(*block, "id").value_or("");
    out.tool.name = take_any_text(*block, "name").value_or("");
  } else if (type == "content_block_delta") {
    Json* delta = member_of(*event, "delta");
    if (delta == nullptr) return out;
    auto delta_type = json_text_at(*delta, "type");
    if (delta_type == std::optional<std::string>("text_delta")) {
      // The kind is set only once the text is known to be a string: an empty one still makes a
      // text_delta, while a missing or numeric one leaves the event `other`.
      if (auto text = take_any_text(*delta, "text")) {
        out.kind = PartialLine::Kind::text_delta;
        out.text = std::move(*text);
      }
    } else if (delta_type == std::optional<std::string>("input_json_delta")) {
      if (auto piece = take_any_text(*delta, "partial_json")) {
        out.kind = PartialLine::Kind::input_delta;
        out.text = std::move(*piece);
      }
    }
  } else if (type == "content_block_stop") {
    out.kind = PartialLine::Kind::block_stop;
  }
  return out;
}

TaskLine task_line(Json& line, TaskLine::Kind kind) {
  TaskLine out;
  out.kind = kind;
  // Must come before the take_text calls: once task_id is moved out, has_text could find it empty
  // and the line would no longer count. An empty parent_task_id is treated like none.
  out.counts = !json_true_at(line, "owned_by_subagent") && !has_text(line, "parent_task_id") &&
               has_text(line, "task_id");
  out.task_id = take_text(line, "task_id");
  out.tool_use_id = take_text(line, "tool_use_id");
  out.description = take_text(line, "description");
  out.task_type = take_text(line, "task_type");
  out.subagent_type = take_text(line, "subagent_type");
  out.prompt = take_text(line, "prompt");
  out.status = take_text(line, "status");
  out.summary = take_text(line, "summary");
  out.output_file = take_text(line, "output_file");
  out.backgrounded = json_true_at(line, "is_backgrounded");
  if (const Json* usage = json_at(line, "usage"); usage != nullptr && usage->is_object()) {
    out.usage = TaskLine::Usage{count_at(*usage, "total_tokens"), count_at(*usage, "tool_uses"),
                                count_at(*usage, "duration_ms")};
  }
  return out;
}

StreamLine system_line(Json& line) {
  auto subtype = json_text_at(line, "subtype").value_or("");
  if (subtype == "init") {
    InitLine out;
    out.session_id = take_any_text(line, "session_id");
    if (Json* servers = member_of(line, "mcp_servers"); servers != nullptr && servers->is_array())
      out.mcp_servers = std::move(*servers);
    return out;
  }
  if (subtype == "task_started") return task_line(line, TaskLine::Kind::started);
  if (subtype == "task_progress") return task_line(line, TaskLine::Kind::progress);
  if (subtype == "task_notification") return task_line(line, TaskLine::Kind::notification);
  if (subtype == "background_tasks_changed") {
    BackgroundTasksLine out;
    if (Json* tasks = member_of(line, "tasks"); tasks != nullptr && tasks->is_array()) out.tasks = std::move(*tasks);
    return out;
  }
  // A retry for another reason still gives a RetryLine, with auth_failure empty.
  if (subtype == "api_retry") return RetryLine{api_retry_auth_failure(line)};
  return std::monostate{};
}

}  // namespace

std::optional<PartialLine> quick_stream_delta(std::string_view line) {
  std::size_t pos = 0;
  // The literal fixes the key order and the absence of spaces, so one comparison settles both the
  // line's type and the event's. A line spelled otherwise is turned away here at little cost.
  if (!take(line, pos, R"({"type":"stream_event","event":{"type":"content_block_delta","index":)")) return std::nullopt;
  // A JSON integer: no leading zero, and small enough for the full
  // reader's 64 bits.
  std::size_t digits = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  // Eighteen digits reach at most 999999999999999999, below the signed 64-bit maximum of about
  // 9.22e18, so from_chars below cannot overflow and its result needs no check. "0" passes; "07"
  // is declined, as is a negative index, which has no digit at this place.
  if (pos == digits || pos - digits > 18 || (line[digits] == '0' && pos - digits > 1)) return std::nullopt;
  PartialLine out;
  std::from_chars(line.data() + digits, line.data() + pos, out.index);
  if (take(line, pos, R"(,"delta":{"type":"text_delta","text":")")) {
    out.kind = PartialLine::Kind::text_delta;
  } else if (take(line, pos, R"(,"delta":{"type":"input_json_delta","partial_json":")")) {
    out.kind = PartialLine::Kind::input_delta;
  } else {
    return std::nullopt;
  }
  // The two braces close the delta and the event, so a further member in either sends the line to
  // the later readers.
  if (!scan_string(line, pos, &out.text) || !take(line, pos, "}}")) return std::nullopt;
  // The line's other members: none may be read as its type or event; the
  // last parent_tool_use_id stands, as in the full reader.
  while (pos < line.size() && line[pos] == ',') {
    ++pos;
    if (!take(line, pos, "\"")) return std::nullopt;
    // A name holds no escape here (one that does goes to the full reader).
    const std::size_t key_end = json_plain_utf8_run_end(line, pos);
    if (key_end >= line.size() || line[key_end] != '"') return std::nullopt;
    std::string_view key = line.substr(pos, key_end - pos);
    pos = key_end + 1;
    if (key == "type" || key == "event") return std::nullopt;
    if (!take(line, pos, ":")) return std::nullopt;
    bool parent = key == "parent_tool_use_id";
    if (take(line, pos, "\"")) {
      std::string value;
      // The value of another key is still scanned for valid escapes and UTF-8, but with a null
      // `out` nothing is copied.
      if (!scan_string(line, pos, parent ? &value : nullptr)) return std::nullopt;
      if (parent) out.parent = std::move(value);
    } else if (take(line, pos, "null") || take(line, pos, "true") || take(line, pos, "false")) {
      // A later value that is no string overrides an earlier one that is: a parent of "a" followed
      // by a duplicate member with null ends as "", as partial_line reads it.
      if (parent) out.parent.clear();
    } else {
      return std::nullopt;
    }
  }
  // One brace must be the last byte. The length is compared first, which keeps line[pos] inside
  // the view; a trailing space or newline makes the scan decline the line.
  if (pos + 1 != line.size() || line[pos] != '}') return std::nullopt;
  return out;
}

std::optional<std::string> quick_text_delta(std::string_view line) {
  auto delta = quick_stream_delta(line);
  if (!delta || delta->kind != PartialLine::Kind::text_delta) return std::nullopt;
  return std::move(delta->text);
}

StreamLine stream_line_of(Json line) {
  if (!line.is_object()) return std::monostate{};
  auto type = json_text_at(line, "type").value_or("");
  if (type == "stream_event") return partial_line(line);
  if (type == "assistant") return assistant_line(line);
  if (type == "user") return user_line(line);
  if (type == "system") return system_line(line);
  if (type == "result") return result_line(line);
  if (type == "control_request") {
    const Json* request = json_at(line, "request");
    // Worked out before the move below, since `request` points into `line`.
    bool prompt = request != nullptr && json_text_at(*request, "subtype") == std::optional<std::string>("can_use_tool");
    return ControlRequestLine{prompt, std::move(line)};
  }
  if (type == "control_cancel_request") return ControlCancelLine{std::move(line)};
  if (type == "control_response") return ControlResponseLine{std::move(line)};
  if (type == "command_lifecycle") {
    return CommandLifecycleLine{json_text_at(line, "state") == std::optional<std::string>("started"),
                                take_any_text(line, "command_uuid")};
  }
  return std::monostate{};
}

namespace {

// A line of valid UTF-8 that is no delta of the quick kind.
StreamLine read_other_line(std::string_view text) {
  // An empty optional means the scan leaves the line open; a monostate record inside it is a final
  // answer and is returned without a second parse.
  if (auto scanned = scan_stream_line(text)) return std::move(*scanned);
  auto parsed = parse_lenient(text);
  if (!parsed) return std::monostate{};
  return stream_line_of(std::move(*parsed));
}

}  // namespace

StreamLine read_stream_line(std::string_view line) {
  // Most lines: one scan, which checks the UTF-8 as it reads.
  if (auto delta = quick_stream_delta(line)) return std::move(*delta);
  if (is_valid_utf8(line)) return read_other_line(line);
  const std::string text = decode_utf8_lossy(line);
  // A delta whose only trouble was a bad byte in its text can match the quick shape after
  // decoding. `text` is local, but the record owns its strings, so nothing points into it after
  // the return.
  if (auto delta = quick_stream_delta(text)) return std::move(*delta);
  return read_other_line(text);
}

// costUsd is null when the line held no number; failure_text stays out of the event.
Json result_event(const ResultLine& result) {
  Json e = Json::object();
  e["t"] = "result";
  e["ok"] = result.ok;
  e["text"] = result.text;
  e["costUsd"] = result.cost;
  return e;
}

}  // namespace ax
