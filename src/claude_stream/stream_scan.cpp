/*
 * Parses a line with simdjson and copies out of its DOM the members a record needs, to give the
 * record stream_line_of would give. scan_stream_line checks the size, parses with the thread's own
 * parser and branches on the line's type. An empty optional hands the line to the full reader,
 * while an empty StreamLine is a final answer for a line the host does nothing with. Elements and
 * string views point into the parser's buffers and last until that thread's next parse, so the
 * records hold copies.
 */
#include "claude_stream/stream_scan.hpp"

#include <memory>
#include <string>

#include <simdjson.h>

namespace ax {

namespace {

namespace dom = simdjson::dom;

// The size check in scan_stream_line and the parser's room both use this limit of 262144 bytes, so
// a line that passes the check fits without the buffers growing.
constexpr std::size_t kScanLimit = 256u << 10;
// Deeper lines go to the full reader (whose own limit is deeper still).
constexpr std::size_t kScanDepth = 128;

// This thread's parser with room for the longest line it scans; none when
// the room could not be had.
dom::parser* thread_parser() {
  // Built on a thread's first call and then reused. If allocate fails, the null pointer stays for
  // the life of the thread, and its lines go to the full reader.
  thread_local std::unique_ptr<dom::parser> parser = [] {
    auto p = std::make_unique<dom::parser>(kScanLimit);
    if (p->allocate(kScanLimit, kScanDepth) != simdjson::SUCCESS) p.reset();
    return p;
  }();
  return parser.get();
}

// The last member named `key` of an object; none for an absent member and
// for a value that is no object.
std::optional<dom::element> member(dom::element value, std::string_view key) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<dom::element> found;
  // Walks to the end instead of stopping at the first match: {"type":"a","type":"b"} gives "b",
  // the same as in the full reader.
  for (dom::key_value_pair field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

std::optional<std::string_view> text_of(const std::optional<dom::element>& value) {
  std::string_view text;
  if (!value || value->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<std::string_view> text_at(dom::element value, std::string_view key) {
  return text_of(member(value, key));
}

std::string text_or_empty(dom::element value, std::string_view key) {
  return std::string(text_at(value, key).value_or(""));
}

bool true_at(dom::element value, std::string_view key) {
  auto v = member(value, key);
  bool flag = false;
  return v && v->get_bool().get(flag) == simdjson::SUCCESS && flag;
}

bool is_block_of(dom::element block, std::string_view type) { return text_at(block, "type") == type; }

// The `content` list of the line's `message`.
std::optional<dom::array> content_of(dom::element line) {
  auto message = member(line, "message");
  if (!message) return std::nullopt;
  auto content = member(*message, "content");
  dom::array list;
  // A content that is a plain string gives nothing, so a user message written that way ends with
  // no tool results.
  if (!content || content->get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
  return list;
}

PartialLine scan_partial(dom::element line) {
  PartialLine out;
  out.parent = text_or_empty(line, "parent_tool_use_id");
  auto event = member(line, "event");
  if (!event || !event->is_object()) return out;
  if (auto index = member(*event, "index")) {
    // A whole number that fits in 64 bits signed, as the full reader takes it.
    std::int64_t n = 0;
    // simdjson tags an integer beyond the signed range as UINT64 and 1.0 as DOUBLE, so both leave
    // the index at 0; -3 passes this test and is then raised to 0.
    if (index->type() == dom::element_type::INT64 && index->get_int64().get(n) == simdjson::SUCCESS)
      out.index = n >= 0 ? n : 0;
  }
  auto type = text_at(*event, "type").value_or("");
  if (type == "message_start") {
    out.kind = PartialLine::Kind::message_start;
  } else if (type == "content_block_start") {
    auto block = member(*event, "content_block");
    if (!block || !is_block_of(*block, "tool_use")) return out;
    out.kind = PartialLine::Kind::tool_start;
    out.tool.id = text_or_empty(*block, "id");
    out.tool.name = text_or_empty(*block, "name");
  } else if (type == "content_block_delta") {
    auto delta = member(*event, "delta");
    if (!delta) return out;
    auto delta_type = text_at(*delta, "type");
    if (delta_type == "text_delta") {
      if (auto text = text_at(*delta, "text")) {
        out.kind = PartialLine::Kind::text_delta;
        out.text = std::string(*text);
      }
    } else if (delta_type == "input_json_delta") {
      if (auto piece = text_at(*delta, "partial_json")) {
        out.kind = PartialLine::Kind::input_delta;
        out.text = std::string(*piece);
      }
    }
  } else if (type == "content_block_stop") {
    out.kind = PartialLine::Kind::block_stop;
  }
  return out;
}

// Has to build the same texts as user_line, down to the newline kept for a part without a text.
UserLine scan_user(dom::element line) {
  UserLine out;
  out.replay = true_at(line, "isReplay");
  if (auto uuid = text_at(line, "uuid")) out.uuid = std::string(*uuid);
  auto content = content_of(line);
  if (!content) return out;
  for (dom::element block : *content) {
    if (!is_block_of(block, "tool_result")) continue;
    ToolResultBlock result;
    result.tool_use_id = text_or_empty(block, "tool_use_id");
    auto c = member(block, "content");
    std::string_view text;
    dom::array parts;
    if (c && c->get_string().get(text) == simdjson::SUCCESS) {
      result.text = std::string(text);
    } else if (c && c->get_array().get(parts) == simdjson::SUCCESS) {
      bool first = true;
      for (dom::element part : parts) {
        if (!first) result.text += '\n';
        first = false;
        if (auto t = text_at(part, "text")) result.text += *t;
      }
    }
    out.tool_results.push_back(std::move(result));
  }
  return out;
}

// Only an answer's text: a tool use keeps its input as JSON, and a string
// `error` makes the failure text; both go to the full reader.
std::optional<AssistantLine> scan_assistant(dom::element line) {
  // An `error` that is not a string does not count, so such a line may still be read here.
  if (text_at(line, "error")) return std::nullopt;
  if (auto content = content_of(line)) {
    for (dom::element block : *content) {
      if (is_block_of(block, "tool_use")) return std::nullopt;
    }
  }
  return AssistantLine{};
}

// The system lines the host reads; every other subtype means nothing.
bool is_read_system_line(std::string_view subtype) {
  // This list must hold each subtype system_line reads: one added there but not here would come
  // back as an empty record before system_line saw it.
  for (std::string_view read : {"init", "task_started", "task_progress", "task_notification",
                                "background_tasks_changed", "api_retry"}) {
    if (subtype == read) return true;
  }
  return false;
}

}  // namespace

std::optional<StreamLine> scan_stream_line(std::string_view text) {
  if (text.size() > kScanLimit) return std::nullopt;
  dom::parser* parser = thread_parser();
  if (parser == nullptr) return std::nullopt;
  dom::element line;
  // The parse copies the text where simdjson's padding is missing, so a plain view will do. A
  // failure here does not yet mean bad JSON: the full reader may still take the line.
  if (parser->parse(text.data(), text.size()).get(line) != simdjson::SUCCESS) return std::nullopt;
  if (!line.is_object()) return StreamLine{};
  auto type = text_at(line, "type").value_or("");
  if (type == "stream_event") return scan_partial(line);
  if (type == "user") return scan_user(line);
  if (type == "assistant") {
    if (auto assistant = scan_assistant(line)) return std::move(*assistant);
    return std::nullopt;
  }
  if (type == "command_lifecycle") {
    CommandLifecycleLine out;
    out.started = text_at(line, "state") == "started";
    if (auto uuid = text_at(line, "command_uuid")) out.command_uuid = std::string(*uuid);
    return out;
  }
  if (type == "system") {
    if (is_read_system_line(text_at(line, "subtype").value_or(""))) return std::nullopt;
    return StreamLine{};
  }
  // Listed by name so that these kinds are not taken for unknown ones below, which would drop
  // them.
  if (type == "result" || type == "control_request" || type == "control_cancel_request" ||
      type == "control_response")
    return std::nullopt;
  return StreamLine{};
}

}  // namespace ax
