#include "streams/socket_messages.hpp"

#include "server/request_guards.hpp"

namespace ax {

std::optional<WindowMessage> read_window_message(std::string_view text) {
  auto message = parse_lenient(text);
  if (!message || !message->is_object() || json_field_to_text(*message, "t") != "window") return std::nullopt;
  const Json* space = json_member(*message, "space");
  if (space == nullptr || !space->is_string() || !is_window_space_id(space->get_ref<const std::string&>()))
    return std::nullopt;
  WindowMessage out{space->get<std::string>(), Json(""), nullptr};
  if (const Json* name = json_member(*message, "name"); name != nullptr && name->is_string()) out.name = *name;
  if (Json* spaces = message->contains("spaces") ? &(*message)["spaces"] : nullptr; spaces && spaces->is_array())
    out.spaces = std::move(*spaces);
  return out;
}

std::optional<Json> read_answer_message(std::string_view text) {
  auto message = parse_lenient(text);
  if (!message || !message->is_object() || json_field_to_text(*message, "t") != "answer") return std::nullopt;
  const Json* qid = json_member(*message, "id");
  if (qid == nullptr || !qid->is_string()) return std::nullopt;
  return message;
}

}  // namespace ax
