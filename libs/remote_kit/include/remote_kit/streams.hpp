// Channel streams: a paired screen's WebSockets on this computer, carried
// inside its encrypted channel. The screen opens one with {"t":"open",
// "sid","p"} (closed 4403 for a screen no longer paired, 4404 for a path
// under "/_remote"); the remote host's `RequestHandler` opens the local WebSocket
// and the stream's task carries text ({"t":"text","sid","d"}), binary
// (kind-2 pieces: the 4-byte sid, then at most 196,608 bytes) and the close
// ({"t":"close","sid","code","reason"}) both ways. A newer "open" with the
// same sid replaces the older stream, whose local socket is closed 1001
// without a word to the screen; a closing channel closes every local
// socket of its streams 1001 with its reason.
//
// A screen that gives its "open" a window ("w", in bytes) is sent at most
// that much of the local socket's binary bytes (and the message under way)
// beyond what it has taken, which it tells with {"t":"more","sid","n"}
// (the bytes taken since it last told): the local socket is not read
// meanwhile, so a screen that stops reading holds its far end back. A
// screen that gives none is sent all as it comes. Either way the stream
// seals no further than the relay connection's room (`channel_room`).
//
// A screen keeps at most kStreamsPerScreen streams open over all its
// channels, and every screen together at most relayed_stream_room()
// (host.hpp), so the relayed streams never take the descriptors this
// computer's own screens are answered with; each counts from its "open"
// until its task ends. An "open" past either is closed 1013 with "This
// screen has too many streams open on this computer." or "This computer
// has no room for another stream now: try again in a moment.", and an
// older stream of its sid ends with it.
//
// Thread safety: a channel's stream table has its own lock, held only to
// find, insert or remove an entry; each stream runs in a task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote_kit/channel.hpp"

namespace ax::remote_kit {

// The window of a stream whose screen asked for one: the bytes the screen
// has let it send so far (the window, then each "more"), and the stream
// task's bell, rung at each "more".
struct StreamWindow {
  StreamWindow(boost::asio::any_io_executor ex, std::uint64_t window)
      : granted(window), bell(std::make_shared<Doorbell>(std::move(ex))) {}
  std::atomic<std::uint64_t> granted;
  std::shared_ptr<Doorbell> bell;
};

// "open", "text", "more" and "close" from the screen; false for other types.
bool handle_stream_message(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, const Json& message);
// A kind-2 piece from the screen (after its kind byte): sid, then data.
void handle_stream_piece(ScreenChannel& channel, std::string_view piece);
// Ends every stream of a closing channel with 1001 and the reason.
void close_channel_streams(ScreenChannel& channel, std::string_view reason);
// The kind-2 pieces of one binary message, each with its kind byte.
std::vector<std::string> split_stream_data(std::uint32_t sid, std::string_view bytes);

}  // namespace ax::remote_kit
