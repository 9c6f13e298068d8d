// One whole WebSocket message read straight into its text, for any Beast
// WebSocket stream (the library's client sockets, the front door's screen
// sockets): Beast puts each frame's payload there as it comes, unmasked in
// place, so the message is held once while it comes and is handed on as
// it lies, never copied out of a read buffer.
//
// From the first frame's head on, each read is sized to what is left of
// the frame (never past the stream's message limit, which Beast checks on
// each head). The room grows with the bytes that came, at most doubling,
// never to what a head declares: a peer that declares a 16 MiB frame and
// sends it a byte at a time holds a few KiB, not 16 MiB. A small message
// keeps no unused room, and is never given more than kFirstReadBytes of
// it: the first read of a message takes at most that.
//
// Thread safety: as the stream's reads, one at a time on its executor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/blocking.hpp"

namespace ax::remote_kit {

// The first read of a message, and the least read after it.
inline constexpr std::size_t kFirstReadBytes = 4u << 10;     // 4 KiB
inline constexpr std::size_t kWholeMessageStep = 64u << 10;  // 64 KiB

// The message's bytes (whether it is text is the stream's got_text());
// on a failure `ec` is set and the bytes are what came of it.
template <class Ws>
Task<std::string> read_whole_message(Ws& ws, boost::system::error_code& ec) {
  std::string data;
  do {
    std::size_t at = data.size();
    std::size_t want =
        std::min(ws.read_size_hint(kWholeMessageStep), at == 0 ? kFirstReadBytes : std::max(kWholeMessageStep, at));
    data.resize_and_overwrite(at + want, [](char*, std::size_t n) { return n; });
    std::size_t n = co_await ws.async_read_some(boost::asio::buffer(data.data() + at, want),
                                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    data.resize(at + n);
  } while (!ec && !ws.is_message_done());
  if (data.capacity() > 2 * data.size() + 1024) data.shrink_to_fit();
  co_return data;
}

}  // namespace ax::remote_kit
