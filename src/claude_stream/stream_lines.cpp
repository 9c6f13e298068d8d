#include "claude_stream/stream_lines.hpp"

#include "common/text.hpp"

namespace ax {

const Json* json_at(const Json& value, std::string_view key) {
  return value.is_object() ? json_member(value, key) : nullptr;
}

std::optional<std::string> json_text_at(const Json& value, std::string_view key) {
  const Json* v = json_at(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool json_true_at(const Json& value, std::string_view key) {
  const Json* v = json_at(value, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string json_as_text(const Json* value, std::string_view absent) {
  if (value == nullptr || value->is_null()) return std::string(absent);
  if (value->is_string()) return value->get<std::string>();
  return dump_compact(*value);
}

std::optional<std::vector<std::string>> json_block_texts(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *value) out.push_back(json_text_at(e, "text").value_or(""));
  return out;
}

bool result_line_ok(const Json& line) {
  return json_text_at(line, "subtype") == std::optional<std::string>("success") && !json_true_at(line, "is_error");
}

Json result_event(const Json& line) {
  Json e = Json::object();
  e["t"] = "result";
  e["ok"] = result_line_ok(line);
  e["text"] = json_as_text(json_at(line, "result"), "");
  const Json* cost = json_at(line, "total_cost_usd");
  e["costUsd"] = cost != nullptr && cost->is_number() ? *cost : Json(nullptr);
  return e;
}

std::optional<std::string> result_failure_text(const Json& line) {
  if (result_line_ok(line)) return std::nullopt;
  const Json* errors = json_at(line, "errors");
  return json_as_text(json_at(line, "result"), "") + " " + (errors ? dump_compact(*errors) : std::string("\"\""));
}

std::optional<std::string> assistant_failure_text(const Json& line) {
  auto error = json_text_at(line, "error");
  if (!error) return std::nullopt;
  std::string text = *error + " ";
  const Json* message = json_at(line, "message");
  if (auto blocks = json_block_texts(message ? json_at(*message, "content") : nullptr)) {
    for (std::size_t i = 0; i < blocks->size(); ++i) {
      if (i > 0) text += ' ';
      text += (*blocks)[i];
    }
  }
  return text;
}

std::optional<std::string> api_retry_auth_failure(const Json& line) {
  if (json_text_at(line, "type") != std::optional<std::string>("system") ||
      json_text_at(line, "subtype") != std::optional<std::string>("api_retry"))
    return std::nullopt;
  const Json* status = json_at(line, "error_status");
  auto code = status ? json_i64(*status) : std::nullopt;
  auto error = json_text_at(line, "error").value_or("");
  bool refused = code == 401 || code == 403 || error == "authentication_failed";
  if (!refused) return std::nullopt;
  std::string text = "authentication_failed";
  if (!error.empty() && error != "authentication_failed") text += " " + error;
  if (code) text += " " + std::to_string(*code);
  return text;
}

std::optional<std::string> stream_text_delta(const Json& line) {
  const Json* event = json_at(line, "event");
  if (event == nullptr || json_text_at(*event, "type") != std::optional<std::string>("content_block_delta"))
    return std::nullopt;
  const Json* delta = json_at(*event, "delta");
  if (delta == nullptr || json_text_at(*delta, "type") != std::optional<std::string>("text_delta")) return std::nullopt;
  auto text = json_text_at(*delta, "text");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool stream_message_start(const Json& line) {
  const Json* event = json_at(line, "event");
  return event != nullptr && json_text_at(*event, "type") == std::optional<std::string>("message_start");
}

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
// False for anything JSON does not allow in a string (the line is valid
// UTF-8 already).
bool scan_string(std::string_view s, std::size_t& pos, std::string* out) {
  for (;;) {
    std::size_t run = pos;
    while (run < s.size() && s[run] != '"' && s[run] != '\\' && static_cast<unsigned char>(s[run]) >= 0x20) ++run;
    if (out) out->append(s.data() + pos, run - pos);
    pos = run;
    if (pos >= s.size() || static_cast<unsigned char>(s[pos]) < 0x20) return false;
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
        if (hi >= 0xDC00 && hi <= 0xDFFF) return false;
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (pos + 2 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return false;
          int lo = hex4(s, pos + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          pos += 6;
          c = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        }
        if (out) append_utf8(*out, c);
        continue;
      }
      default: return false;
    }
    if (out) out->push_back(plain);
  }
}

bool take(std::string_view s, std::size_t& pos, std::string_view literal) {
  if (s.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

}  // namespace

std::optional<std::string> quick_text_delta(std::string_view line) {
  std::size_t pos = 0;
  if (!take(line, pos, R"({"type":"stream_event","event":{"type":"content_block_delta","index":)")) return std::nullopt;
  // A JSON integer: no leading zero.
  std::size_t digits = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  if (pos == digits || (line[digits] == '0' && pos - digits > 1)) return std::nullopt;
  if (!take(line, pos, R"(,"delta":{"type":"text_delta","text":")")) return std::nullopt;
  std::string text;
  if (!scan_string(line, pos, &text) || !take(line, pos, "}}")) return std::nullopt;
  // The line's other members: none may be read as its type or event.
  while (pos < line.size() && line[pos] == ',') {
    ++pos;
    std::size_t key_start = pos + 1;
    if (!take(line, pos, "\"") || !scan_string(line, pos, nullptr)) return std::nullopt;
    std::string_view key = line.substr(key_start, pos - 1 - key_start);
    if (key.find('\\') != std::string_view::npos || key == "type" || key == "event") return std::nullopt;
    if (!take(line, pos, ":")) return std::nullopt;
    if (take(line, pos, "\"")) {
      if (!scan_string(line, pos, nullptr)) return std::nullopt;
    } else if (!take(line, pos, "null") && !take(line, pos, "true") && !take(line, pos, "false")) {
      return std::nullopt;
    }
  }
  if (pos + 1 != line.size() || line[pos] != '}') return std::nullopt;
  return text;
}

Json partial_event(std::string_view text) {
  Json e = Json::object();
  e["t"] = "partial";
  e["text"] = std::string(text);
  return e;
}

Json mcp_event(const Json& list) {
  Json e = Json::object();
  e["t"] = "mcp";
  e["mcp"] = list;
  return e;
}

}  // namespace ax
