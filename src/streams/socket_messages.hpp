// What the screens send on the socket endpoints, read from one text
// message within the host's budget for trees (json_budget.hpp), the tree
// held until its reader is done with it. A message that is not JSON, not
// an object or not of the kind a reader takes is ignored by its stream; one
// refused "too_large" or "busy" closes the socket (socket_refusal).
//
// Thread safety: free functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"

namespace ax {

class WebSocketConnection;

// /ws/vq/events: {"t":"window","space":<window space id>,"name"?,"spaces"?}
// from the desktop app's window. `name` is "" unless a text was sent;
// `spaces` is null unless an array was sent.
struct WindowMessage {
  std::string space;
  Json name;
  Json spaces;
};

// A message as its socket's reader takes it: nullopt when it is none of
// its kind, else the kind's own or the reading's refusal.
template <class T>
using SocketReading = std::optional<Result<T>>;

Task<SocketReading<WindowMessage>> read_window_message(std::string_view text);

// /ws/sessions/<id>: {"t":"answer","id":<text>,...}, a screen's answer to
// a run's question, given whole to the run.
Task<SocketReading<BudgetedJson>> read_answer_message(std::string_view text);

// Closes a socket whose message was refused as it was read: 1009 with
// "The message is too large to read." for "too_large", 1013 with the
// refusal's sentence for "busy".
void socket_refusal(WebSocketConnection& socket, const Error& refusal);

}  // namespace ax
