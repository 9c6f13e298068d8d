/*
 * Turns one parsed transcript record into an entry of uniform shape, or into nothing when the
 * record has no place in the conversation. transcript_line_to_entry chooses a converter by the
 * record's type and subtype; the converters share entry_head for the common members, and content
 * lists go through convert_content_blocks. Thinking, tool results and command output are cut to
 * fixed limits, while plain text blocks keep their length. Two helpers stand apart from this path:
 * one shortens a text for display in little space, the other reads the end of a file. No state is
 * kept between calls.
 */
#include "transcripts/transcript_entry.hpp"

#include <system_error>

#include "common/text.hpp"
#include "tasks/task_output.hpp"

namespace ax {

namespace {

// These limits count UTF-16 units, not bytes or code points. Thinking is cut without a note; the
// other two go through cut_marked, which adds one.
constexpr std::size_t kThinkingUnits = 8192;
constexpr std::size_t kResultUnits = 8192;
constexpr std::size_t kCommandUnits = 32768;

// Only a JSON true counts: a missing member, the string "true" and the number 1 all give false.
bool is_true(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Missing and null both become the empty text. Numbers, lists and objects become their compact
// JSON, so 12 gives "12".
std::string text_of(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  return dump_compact(*value);
}

std::string cut_marked(const std::string& text, std::size_t units) {
  std::size_t total = utf16_length(text);
  if (total <= units) return text;
  std::string out(cut_utf16(text, units));
  // The count is taken from what was really kept, not from `units`. A text of 10000 units cut to
  // 8192 ends with "(1808 more characters)". The note comes on top of the limit, so the result is
  // longer than `units`.
  return out + "\n… (" + std::to_string(total - utf16_length(out)) + " more characters)";
}

std::string tool_result_text(const Json& element) {
  const Json* content = json_member(element, "content");
  std::string text;
  if (content && content->is_string()) {
    text = content->get<std::string>();
  } else if (content && content->is_array()) {
    bool first = true;
    for (const Json& part : *content) {
      if (!first) text += '\n';
      first = false;
      // A part that is not text adds nothing, but its line break stays: text "a", an image and
      // text "b" give "a", an empty line and "b".
      if (part.is_object() && part.value("type", Json()) == "text") text += text_of(json_member(part, "text"));
    }
  }
  return cut_marked(text, kResultUnits);
}

Json convert_block(const Json& element) {
  // A nested list is reduced to a bare "other" block, while strings, numbers and null pass through
  // unchanged.
  if (element.is_array()) return Json{{"type", "other"}};
  if (!element.is_object()) return element;
  const Json* type = json_member(element, "type");
  // A block without a type is called "other". A kind not handled below keeps its type alone, so
  // its remaining members do not reach the entry.
  std::string kind = type && !type->is_null() ? text_of(type) : "other";
  Json out = Json::object();
  out["type"] = kind;
  if (kind == "text") {
    out["text"] = text_of(json_member(element, "text"));
  } else if (kind == "thinking") {
    out["thinking"] = std::string(cut_utf16(text_of(json_member(element, "thinking")), kThinkingUnits));
  } else if (kind == "tool_use") {
    for (const char* key : {"id", "name", "input"}) {
      // An absent member stays absent instead of becoming null.
      if (const Json* v = json_member(element, key)) out[key] = *v;
    }
  } else if (kind == "tool_result") {
    if (const Json* v = json_member(element, "tool_use_id")) out["tool_use_id"] = *v;
    // Written for each tool result, as false when the record does not say.
    out["is_error"] = is_true(element, "is_error");
    out["text"] = tool_result_text(element);
  }
  return out;
}

Json entry_head(const Json& line, std::string kind, bool meta, Json content) {
  Json entry = Json::object();
  const Json* uuid = json_member(line, "uuid");
  entry["uuid"] = text_of(uuid);
  entry["kind"] = std::move(kind);
  const Json* at = json_member(line, "timestamp");
  // The time is copied as text without being parsed; anything but a string becomes null. A missing
  // uuid, by contrast, becomes an empty string.
  entry["at"] = at && at->is_string() ? *at : Json();
  entry["meta"] = meta;
  entry["content"] = std::move(content);
  return entry;
}

// An assistant line Claude Code wrote itself where the model gave no answer
// (its model "<synthetic>", such as "No response requested." below a turn
// cut short); an API error's line says what went wrong and stays.
bool is_filler_answer(const Json& line, const Json* message) {
  const Json* model = message && message->is_object() ? json_member(*message, "model") : nullptr;
  return model && *model == "<synthetic>" && !is_true(line, "isApiErrorMessage");
}

std::optional<Json> conversation_entry(const Json& line, const std::string& type, bool keep_sidechains) {
  if (!keep_sidechains && is_true(line, "isSidechain")) return std::nullopt;
  const Json* message = json_member(line, "message");
  if (type == "assistant" && is_filler_answer(line, message)) return std::nullopt;
  const Json* content = message && message->is_object() ? json_member(*message, "content") : nullptr;
  // The system records that come here are compact boundaries, so the fixed sentence is their
  // default. Content in the message replaces it; user and assistant records without usable content
  // keep null.
  Json value = type == "system" ? Json("Conversation compacted") : Json();
  if (content && content->is_string()) value = *content;
  if (content && content->is_array()) value = convert_content_blocks(*content);
  Json entry = entry_head(line, type, is_true(line, "isMeta"), std::move(value));
  // Origin and the compact mark belong to user entries alone.
  if (type != "user") return entry;
  const Json* origin = json_member(line, "origin");
  const Json* kind = origin && origin->is_object() ? json_member(*origin, "kind") : nullptr;
  // An origin whose kind is not a string is left out whole, its name included.
  if (kind && kind->is_string()) {
    Json o = Json::object();
    o["kind"] = std::string(cut_chars(kind->get<std::string>(), 40));
    const Json* name = json_member(*origin, "name");
    if (name && name->is_string()) o["name"] = std::string(cut_chars(name->get<std::string>(), 80));
    entry["origin"] = std::move(o);
  }
  if (is_true(line, "isCompactSummary")) entry["compact"] = true;
  return entry;
}

std::optional<Json> command_entry(const Json& line) {
  const Json* content = json_member(line, "content");
  if (!content || !content->is_string()) return std::nullopt;
  std::string text(trim_unicode(content->get<std::string>()));
  bool error = false;
  // At most one opening tag is removed, and it decides the error flag. Text with neither tag is
  // kept and counts as no error; a missing closing tag is tolerated.
  for (auto [open, close, is_err] : {std::tuple{"<local-command-stdout>", "</local-command-stdout>", false},
                                     std::tuple{"<local-command-stderr>", "</local-command-stderr>", true}}) {
    std::string_view o(open), c(close);
    if (!text.starts_with(o)) continue;
    text.erase(0, o.size());
    if (text.ends_with(c)) text.erase(text.size() - c.size());
    error = is_err;
    break;
  }
  // Trimmed a second time because removing the tags can expose white space:
  // "<local-command-stdout> ok </local-command-stdout>" gives "ok".
  text = cut_marked(std::string(trim_unicode(text)), kCommandUnits);
  Json entry = entry_head(line, "command", false, text);
  entry["error"] = error;
  return entry;
}

std::optional<Json> queued_entry(const Json& line) {
  const Json* attachment = json_member(line, "attachment");
  if (!attachment || !attachment->is_object() || attachment->value("type", Json()) != "queued_command") {
    return std::nullopt;
  }
  // Sidechain records are dropped here whatever keep_sidechains says, as it is not passed to this
  // function.
  if (is_true(line, "isSidechain") || is_true(*attachment, "isMeta")) return std::nullopt;
  const Json* mode = json_member(*attachment, "commandMode");
  // A missing mode counts as a prompt; any other value than "prompt" drops the record.
  if (mode && *mode != "prompt") return std::nullopt;
  const Json* prompt = json_member(*attachment, "prompt");
  if (!prompt) return std::nullopt;
  // A queued prompt takes the kind "user", so it reads like a message sent directly.
  if (prompt->is_string()) return entry_head(line, "user", false, *prompt);
  if (prompt->is_array()) return entry_head(line, "user", false, convert_content_blocks(*prompt));
  return std::nullopt;
}

}  // namespace

Json convert_content_blocks(const Json& blocks) {
  Json out = Json::array();
  if (!blocks.is_array()) return out;
  // One block out for each block in, in the same order, so positions in the list still match the
  // record.
  for (const Json& element : blocks) out.push_back(convert_block(element));
  return out;
}

std::optional<Json> transcript_line_to_entry(const Json& line, bool keep_sidechains) {
  if (!line.is_object()) return std::nullopt;
  const Json* type = json_member(line, "type");
  if (!type || !type->is_string()) return std::nullopt;
  std::string t = type->get<std::string>();
  std::string subtype = json_field_to_text(line, "subtype");
  // Of the system records only compact boundaries and local commands give an entry; any other
  // subtype falls through to nothing.
  if (t == "user" || t == "assistant" || (t == "system" && subtype == "compact_boundary")) {
    return conversation_entry(line, t, keep_sidechains);
  }
  if (t == "system" && subtype == "local_command") return command_entry(line);
  if (t == "attachment") return queued_entry(line);
  return std::nullopt;
}

std::string shorten_text(std::string_view text, std::size_t limit) {
  std::string joined = collapse_unicode_white_space(text);
  if (utf16_length(joined) <= limit) return joined;
  // One unit is set aside for the "…": with limit 10, a longer text keeps at most 9 units. The
  // test for 0 stops the unsigned subtraction from wrapping, and such a call gives "…" alone.
  std::string out(cut_utf16(joined, limit == 0 ? 0 : limit - 1));
  return out + "…";
}

Result<std::pair<std::string, std::uint64_t>> read_file_tail(const std::filesystem::path& path, std::uint64_t limit) {
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("read_failed", path.string() + ": " + ec.message());
  // A file of 1000 bytes with limit 300 is read from byte 700.
  std::uint64_t start = size > limit ? size - limit : 0;
  auto bytes = read_file_range(path, start, size - start);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view piece(*bytes);
  if (size > limit) {
    std::size_t nl = piece.find('\n');
    // The read most likely began inside a line, so everything up to the first line break goes,
    // even if a line happened to start exactly there. Without a line break the piece is kept as it
    // is.
    if (nl != std::string_view::npos) piece.remove_prefix(nl + 1);
  }
  // The lossy decoding matters when the piece starts in the middle of a character. The number
  // returned is the size of the whole file, not the length of the text.
  return std::pair{decode_utf8_lossy(piece), size};
}

}  // namespace ax
