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
// A screen that gives its "open" a window ("w", stream_window.hpp) is
// sent at most that much of the local socket's binary bytes beyond what it
// has taken, the local socket not being read meanwhile, and its "opened"
// gives it a window of kStreamWindow for its own bytes, which the stream
// tells it the local socket took ("more"); so a screen that stops reading
// holds its far end back and one that floods a local socket that stops
// reading is held back. Such a screen that sends more than a window past
// its window has the stream closed 1008 "More came than the stream's
// window lets through, so the stream was closed." (to it and to the local
// socket), and the bytes past it are dropped as they come, never queued.
// A screen that gives none is sent all as it comes,
// and what it sends is taken as it comes. Either way the stream seals no
// further than the relay connection's room (`channel_room`).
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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote_kit/channel.hpp"
#include "remote_kit/stream_window.hpp"

namespace ax::remote_kit {

// "open", "text", "more" and "close" from the screen; false for other types.
bool handle_stream_message(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, const Json& message);
// A kind-2 piece from the screen (after its kind byte): sid, then data.
// One that takes a screen that keeps to a window more than a window past
// it closes the stream (stream_window.hpp).
void handle_stream_piece(RemoteHost& host, ScreenChannel& channel, std::string_view piece);
// Closes the stream `sid` (if open) both ways: its local socket and, to
// the screen, {"t":"close"} with `code` and `reason`.
void close_stream(RemoteHost& host, ScreenChannel& channel, std::uint32_t sid, std::uint16_t code,
                  std::string_view reason);
// Ends every stream of a closing channel with 1001 and the reason.
void close_channel_streams(ScreenChannel& channel, std::string_view reason);
// The kind-2 pieces of one binary message, each with its kind byte.
std::vector<std::string> split_stream_data(std::uint32_t sid, std::string_view bytes);

}  // namespace ax::remote_kit
