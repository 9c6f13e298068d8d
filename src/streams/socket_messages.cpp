/*
 * Sorts a socket's text messages into those a stream takes, those it ignores and those that were
 * refused. Both readers go through read_object, which parses within the budget, and then check "t"
 * and the members they need. An empty optional means ignore; an error inside it is a refusal,
 * which socket_refusal turns into a close.
 */
#include "streams/socket_messages.hpp"

#include "server/request_guards.hpp"
#include "server/websocket.hpp"

namespace ax {

namespace {

// The message's value: nullopt when it is not JSON (ignored as before),
// else the refusal or the object.
Task<SocketReading<BudgetedJson>> read_object(std::string_view text) {
  auto message = co_await read_json_in_budget(text);
  // Only "bad_json" becomes a message to ignore; other errors pass through to the caller as
  // refusals.
  if (!message && message.error().code == "bad_json") co_return std::nullopt;
  if (message && !message->value.is_object()) co_return std::nullopt;
  co_return std::move(message);
}

}  // namespace

Task<SocketReading<WindowMessage>> read_window_message(std::string_view text) {
  auto read = co_await read_object(text);
  if (!read) co_return std::nullopt;
  if (!*read) co_return Result<WindowMessage>(std::unexpected(read->error()));
  Json& message = (*read)->value;
  if (json_field_to_text(message, "t") != "window") co_return std::nullopt;
  const Json* space = json_member(message, "space");
  if (space == nullptr || !space->is_string() || !is_window_space_id(space->get_ref<const std::string&>()))
    co_return std::nullopt;
  WindowMessage out{space->get<std::string>(), Json(""), nullptr};
  if (const Json* name = json_member(message, "name"); name != nullptr && name->is_string()) out.name = *name;
  // contains is asked first because [] on a mutable object would insert a missing "spaces". The
  // array is then moved out of the tree, not copied.
  if (Json* spaces = message.contains("spaces") ? &message["spaces"] : nullptr; spaces && spaces->is_array())
    out.spaces = std::move(*spaces);
  co_return Result<WindowMessage>(std::move(out));
}

Task<SocketReading<BudgetedJson>> read_answer_message(std::string_view text) {
  auto read = co_await read_object(text);
  if (!read || !*read) co_return std::move(read);
  const Json& message = (*read)->value;
  if (json_field_to_text(message, "t") != "answer") co_return std::nullopt;
  const Json* qid = json_member(message, "id");
  if (qid == nullptr || !qid->is_string()) co_return std::nullopt;
  co_return std::move(read);
}

void socket_refusal(WebSocketConnection& socket, const Error& refusal) {
  RefusalClose close = close_for_refusal(refusal);
  socket.close(close.code, std::move(close.reason));
}

}  // namespace ax
