/*
 * Reads members of JSON lines without assuming their shape, and builds on that the failure texts
 * and small events made from those lines. json_at yields null for anything that is not an object,
 * and the typed readers go through it, so a missing member and one of the wrong type give the same
 * plain result. The failure functions return no text when the line shows no failure of their kind.
 */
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

// Only a real boolean counts: the text "true" and the number 1 both give false.
bool json_true_at(const Json& value, std::string_view key) {
  const Json* v = json_at(value, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Text comes back without quotes, while other values are dumped: 7 becomes "7". An explicit null
// is treated as absent.
std::string json_as_text(const Json* value, std::string_view absent) {
  if (value == nullptr || value->is_null()) return std::string(absent);
  if (value->is_string()) return value->get<std::string>();
  return dump_compact(*value);
}

std::optional<std::vector<std::string>> json_block_texts(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Blocks without text still add an empty string, so positions match those in the array.
  for (const auto& e : *value) out.push_back(json_text_at(e, "text").value_or(""));
  return out;
}

bool result_line_ok(const Json& line) {
  // Both members are checked because a "success" line can still carry `is_error` true, which makes
  // it a failure.
  return json_text_at(line, "subtype") == std::optional<std::string>("success") && !json_true_at(line, "is_error");
}

std::optional<std::string> result_failure_text(const Json& line) {
  if (result_line_ok(line)) return std::nullopt;
  const Json* errors = json_at(line, "errors");
  // A result "Boom" without `errors` gives Boom followed by a space and two quote marks; the
  // separator stays even when the result is missing.
  return json_as_text(json_at(line, "result"), "") + " " + (errors ? dump_compact(*errors) : std::string("\"\""));
}

std::optional<std::string> assistant_failure_text(const Json& line) {
  auto error = json_text_at(line, "error");
  if (!error) return std::nullopt;
  std::string text = *error + " ";
  const Json* message = json_at(line, "message");
  // With error "e" and blocks "a" and "b" the text is "e a b". If the content is not an array,
  // only the error and its trailing space remain.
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
  // An empty `code` equals neither number, so a line without a status is judged by its error
  // alone.
  bool refused = code == 401 || code == 403 || error == "authentication_failed";
  if (!refused) return std::nullopt;
  // The text starts with this word whichever sign matched. Status 401 with error "x" gives
  // "authentication_failed x 401"; an error that is the word itself is not repeated.
  std::string text = "authentication_failed";
  if (!error.empty() && error != "authentication_failed") text += " " + error;
  if (code) text += " " + std::to_string(*code);
  return text;
}

Json partial_event(std::string_view text) {
  // One of these goes out per streamed delta: the members are placed in
  // room made for both.
  Json::object_t members;
  members.reserve(2);
  // emplace_back appends without looking for an existing key, so the names placed here must
  // differ.
  members.emplace_back("t", "partial");
  members.emplace_back("text", std::string(text));
  return Json(std::move(members));
}

Json mcp_event(const Json& list) {
  Json e = Json::object();
  e["t"] = "mcp";
  e["mcp"] = list;
  return e;
}

}  // namespace ax
