// What the screens send on the socket endpoints, read from one text
// message. A message that is not JSON, not an object or not of the kind a
// reader takes gives nullopt and is ignored by its stream.
//
// Thread safety: free functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// /ws/vq/events: {"t":"window","space":<window space id>,"name"?,"spaces"?}
// from the desktop app's window. `name` is "" unless a text was sent;
// `spaces` is null unless an array was sent.
struct WindowMessage {
  std::string space;
  Json name;
  Json spaces;
};
std::optional<WindowMessage> read_window_message(std::string_view text);

// /ws/sessions/<id>: {"t":"answer","id":<text>,...}, a screen's answer to
// a run's question, given whole to the run.
std::optional<Json> read_answer_message(std::string_view text);

}  // namespace ax
