// One open WebSocket of a screen: messages out through an unbounded queue
// that one writer drains (so messages from several sources never
// interleave), everything queued since its last write going out in one
// socket write; messages in one at a time. A text shared by many sockets
// (a run's event for every screen that follows it) is queued without a
// copy.
//
// Every socket accepts messages of at most 16 MiB, refuses unmasked client
// frames, and is closed when its queued outgoing data passes 64 MiB: a
// screen that stopped reading cannot grow the host's memory without bound.
// Every screen's queues together have a cap as well (ScreenOutputCap,
// screen_output.hpp), which closes the sockets that stalled longest. The
// control frames the socket answers with (pongs to a screen's pings) count
// against both as the messages do. A socket that has written out a large
// queue gives the memory back to the system.
//
// A reader of a byte stream may take a message's bytes as they come
// (receive_some), and a writer that must not outrun the socket waits for
// room (room), woken as the queue is written.
//
// Thread safety: send_text, send_binary, close and the getters may be called from any
// thread; receive, receive_some and room are called by the socket's handler
// only, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/blocking.hpp"
#include "common/shared_text.hpp"

namespace ax {

inline constexpr std::size_t kSocketMessageLimit = 16u << 20;     // 16 MiB
inline constexpr std::size_t kSocketBufferBytes = 128u << 10;     // 128 KiB
inline constexpr std::size_t kSocketQueuedOutLimit = 64u << 20;   // 64 MiB

// The close frame a peer sent: its code (0 when the frame had none) and
// reason.
struct SocketClose {
  std::uint16_t code = 0;
  std::string reason;
};

// One message a peer sent, and whether it came as binary.
struct SocketIncoming {
  std::string data;
  bool binary = false;
};

// A piece of a message as it came: its first `size` bytes were written to
// the reader's span; `last` when they end the message.
struct SocketPiece {
  std::size_t size = 0;
  bool binary = false;
  bool last = true;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues one text frame; never waits. Ignored once the socket is closing.
  virtual void send_text(std::string message) = 0;
  // The same for a text shared with other sockets (queued without a copy).
  virtual void send_shared(SharedText message) = 0;
  // Queues one binary message; counts against the same queued-out cap.
  virtual void send_binary(std::string bytes) = 0;
  // The next message (text or binary, as bytes); nullopt once the socket
  // has closed or failed.
  virtual Task<std::optional<std::string>> receive() = 0;
  // The same, saying whether it was binary.
  virtual Task<std::optional<SocketIncoming>> receive_message() = 0;
  // The bytes of the next message as they come, at most into.size() at a
  // time (an empty message is one empty last piece); nullopt as receive
  // gives it. For a reader of a byte stream, which needs no message whole:
  // a piece is passed on before the rest of its message has come. Do not
  // mix with receive within one message.
  virtual Task<std::optional<SocketPiece>> receive_some(std::span<char> into);
  // Completes once at most `limit` bytes are queued and not yet written,
  // or the socket is no longer open.
  virtual Task<void> room(std::size_t limit) = 0;
  // Sends a close frame after everything already queued; later sends are
  // dropped. The reason is cut to 120 bytes at a character boundary; code
  // 0 sends a close frame without a code (and without a reason).
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual bool is_open() const = 0;
  // Bytes queued and not yet written.
  virtual std::size_t queued_bytes() const = 0;
  // Once receive has given nullopt: the peer's close frame, none when the
  // connection ended without one.
  virtual std::optional<SocketClose> peer_close() const { return std::nullopt; }
  // Completes once the socket's reader has seen its end (the peer's close,
  // which answers one sent, or the connection failing): a close sent has
  // then reached the peer. Only a socket that is being read ends so; a
  // socket that cannot tell completes at once.
  virtual Task<void> ended() { co_return; }

 private:
  // receive_some's rest of a whole message received (for a socket that
  // only receives whole ones).
  std::optional<SocketIncoming> piece_rest_;
  std::size_t piece_at_ = 0;
};

}  // namespace ax
