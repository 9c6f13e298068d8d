// The socket endpoints' readers of what screens send: a window's message on
// /ws/vq/events, an answer on /ws/sessions/<id>.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "streams/socket_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto window = ax::read_window_message(text)) {
    ax::Json copy = window->spaces;  // the app keeps a copy
    (void)ax::dump_compact(copy);
  }
  if (auto answer = ax::read_answer_message(text)) (void)ax::dump_compact(*answer);
  return 0;
}
