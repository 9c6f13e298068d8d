// Sockets seen as pairs of message queues, and the bridge between two of
// them. A socket pair is the library's (remote_kit/socket.hpp): a sender
// toward the socket and a receiver of what the socket got. The client
// sockets this host opens (`connect_websocket`) are pairs already; a
// screen's socket becomes one through `split_server_socket`, whose writer
// and reader pumps move messages between the queues and the socket.
//
// `bridge_websockets` joins two pairs: every text and binary message passes
// unchanged from one to the other until one side ends. A close passes on
// with its code when that is one a peer may send (1000 to 4999 but 1005
// and 1006), else as 1011, its reason cut to 120 bytes at a character
// boundary; a side whose socket ended without a close makes the other
// close 1011 with no reason. A message toward a side waits while that
// side's socket has kPipeRoomBytes queued (two pieces of 64 KiB), so
// neither socket's queue grows past a few pieces: the slow side slows the
// fast one, down to the TCP connection at the end of a forwarded port.
//
// Thread safety: the pumps and the bridge are tasks of their own; the
// queues are the only state they share.
#pragma once

#include <memory>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "remote_kit/socket.hpp"
#include "server/websocket.hpp"

namespace ax {

// A screen's socket as a pair, with the end of its two pumps.
struct SplitSocket {
  remote_kit::OpenedSocket pair;
  // Completes once both pumps have ended: the writer after its close went
  // out, the reader at the socket's end. Drop (or hand on) `pair` first:
  // the writer closes the socket only when its queue ends or carries a
  // close.
  Task<void> ended() const;

  std::shared_ptr<Watch<int>> running;  // pumps still running
};

// Starts the socket's writer and reader pumps on the calling task's
// executor and gives its pair at once. The writer sends each message as
// text or binary; a close goes out with its code (1011 for one no peer
// may send; none: a close frame without a code) after what was queued;
// the queue's end closes without a code. It waits while the socket has
// kPipeRoomBytes unsent. The reader queues each message and, at the
// socket's end, the peer's close (none when the connection ended without
// one); it reads only while its queue holds less than kPipeRoomBytes.
Task<SplitSocket> split_server_socket(std::shared_ptr<WebSocketConnection> socket);

// Passes messages between the two pairs until one side ends (see above);
// drops all four queue ends when it returns, so both writers close their
// sockets after what they have queued.
Task<void> bridge_websockets(remote_kit::OpenedSocket a, remote_kit::OpenedSocket b);

}  // namespace ax
