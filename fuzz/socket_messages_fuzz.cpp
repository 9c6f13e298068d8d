// The socket endpoints' readers of what screens send: a window's message on
// /ws/vq/events, an answer on /ws/sessions/<id>.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "streams/socket_messages.hpp"

namespace {

ax::Task<void> read_both(std::string_view text) {
  if (auto window = co_await ax::read_window_message(text); window && *window) {
    ax::Json copy = (*window)->spaces;  // the app keeps a copy
    (void)ax::dump_compact(copy);
  }
  if (auto answer = co_await ax::read_answer_message(text); answer && *answer)
    (void)ax::dump_compact((*answer)->value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, read_both(std::string_view(reinterpret_cast<const char*>(data), size)),
                        boost::asio::detached);
  io.run();
  return 0;
}
