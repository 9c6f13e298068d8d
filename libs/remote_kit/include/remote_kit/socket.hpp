// The library's client WebSocket: `connect_websocket` opens a socket and
// hides it behind two unbounded in-memory queues of `SocketMessage`. The
// caller puts messages on the outgoing queue through a `SocketSender` and
// takes them from the incoming queue through a `SocketReceiver`; a writer
// and a reader task (`run_websocket_writer`, `run_websocket_reader`) move
// them to and from the socket. The caller never touches the socket: it ends
// it by queueing a close or by dropping every copy of its sender, and it
// learns that the far side ended from a close item or from the end of the
// incoming queue. A pipe of bytes that needs no queue opens its socket with
// `connect_byte_socket` and reads and writes it itself (`ByteSocket`).
//
// A socket takes messages and frames of at most its message limit (16 MiB
// unless the opener asks for another; a larger one ends the reader); pings
// are answered by the WebSocket layer and never queued. A close reason sent
// is cut to 120 bytes at a character boundary, and a close code no peer may
// send goes out as 1011. A closing handshake the peer never answers ends
// after 30 s.
//
// The writer sends the messages it finds queued together in one write of
// the socket (up to 256 KiB of them; a message of more than 32 KiB goes
// alone), each as its own frame, in their order; a message is let go once
// its bytes went out.
//
// The queues count the bytes they hold. The reader stops reading while its
// incoming queue holds more than its room (kQueueRoomBytes unless the
// opener asks for less), so a caller that takes slowly slows the far side
// instead of growing the queue; a sender that must not outrun the socket
// waits for room (`SocketSender::room`).
//
// Thread safety: a sender's copies may be used from any thread; a receiver
// is read by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "remote_kit/crypto.hpp"

namespace ax::remote_kit {

inline constexpr std::size_t kSocketLimit = 16u << 20;  // largest message and frame by default
inline constexpr std::size_t kCloseReasonBytes = 120;
// What a queue holds before its reader, or a sender that waits for room,
// waits for it to drain.
inline constexpr std::size_t kQueueRoomBytes = 4u << 20;
// The room of each queue of a pipe of bytes (a forwarded port): two
// pieces of 64 KiB, so that a pipe whose far end stops taking holds a few
// pieces along its way and TCP's own flow control holds the sender.
inline constexpr std::size_t kPipeRoomBytes = 128u << 10;

struct SocketMessage {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;                   // the text, the bytes, or the close reason
  std::optional<std::uint16_t> code;  // close only; none: a close frame without payload
  // Let go once the message has been written or dropped: a sender that
  // counts what it has queued learns that it left.
  std::shared_ptr<const void> held;

  static SocketMessage text(std::string t) { return {Kind::text, std::move(t), std::nullopt, nullptr}; }
  static SocketMessage binary(std::string b) { return {Kind::binary, std::move(b), std::nullopt, nullptr}; }
  static SocketMessage close(std::optional<std::uint16_t> code, std::string reason = {}) {
    return {Kind::close, std::move(reason), code, nullptr};
  }
  bool is_text() const { return kind == Kind::text; }
  bool is_binary() const { return kind == Kind::binary; }
  bool is_close() const { return kind == Kind::close; }
};

// The reason cut at the last whole UTF-8 character that fits in `limit`
// bytes.
std::string clip_close_reason(std::string_view reason, std::size_t limit = kCloseReasonBytes);

// A close code one side may send and a bridge may pass on: 1000 to 4999,
// except 1005 and 1006 (which only say that no code came).
constexpr bool is_passable_close_code(std::uint16_t code) {
  return code >= 1000 && code <= 4999 && code != 1005 && code != 1006;
}

// One unbounded queue of socket messages between a task and its caller.
// Its end comes when every sender has gone (`end_of_senders`); pushing
// fails once the receiving side has gone (`end_of_receiver`).
class SocketQueue {
 public:
  explicit SocketQueue(boost::asio::any_io_executor ex) : bell_(ex), room_bell_(ex) {}

  // False when the receiving side has gone (the item is dropped).
  bool push(SocketMessage message);
  std::optional<SocketMessage> try_take();
  // Nothing queued and no sender left.
  bool ended() const;
  // Something queued, or the end.
  bool ready() const;
  // The bytes of the items queued (texts, binary bytes, close reasons).
  std::size_t queued_bytes() const;
  // Completes when something may have changed (an item, the end). It takes
  // nothing, so it may be raced against a timer without losing an item.
  Task<void> changed() { co_await bell_.wait(); }
  // Completes once the queue holds at most `limit` bytes or its receiving
  // side has gone. One waiter at a time.
  Task<void> room(std::size_t limit);
  // At once when there is room (as above), else when an item was taken
  // (there may be room now). It waits once, so it may be raced.
  Task<void> room_changed(std::size_t limit);
  // Rings `bell` once when the queue holds at most `limit` bytes or its
  // receiving side has gone: at once when it does now, else at the take
  // that makes it so. Any number of bells may wait.
  void ring_on_room(std::size_t limit, std::weak_ptr<Doorbell> bell);

  void end_of_senders();
  void end_of_receiver();
  // `bell` rings too whenever this queue's bell does: a task that follows
  // several queues waits on one bell of its own instead of racing their
  // waits (a raced wait that lost may swallow the next ring).
  void also_ring(std::shared_ptr<Doorbell> bell);

 private:
  void ring_changed();
  // Under mu_: moves the bells of ring_on_room that are due into `due`.
  void take_due_bells(std::vector<std::shared_ptr<Doorbell>>& due);
  std::shared_ptr<Doorbell> also_;  // under mu_
  mutable std::mutex mu_;
  std::deque<SocketMessage> items_;
  std::size_t bytes_ = 0;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  bool room_wanted_ = false;  // a waiter of room() waits for a take
  std::vector<std::pair<std::size_t, std::weak_ptr<Doorbell>>> room_bells_;  // ring_on_room's
  Doorbell bell_;
  Doorbell room_bell_;
};

// A sending end of an outgoing queue. Copies share it; when the last copy
// goes, the queue ends and the writer closes the socket. An empty sender
// sends nothing.
class SocketSender {
 public:
  SocketSender() = default;
  explicit SocketSender(std::shared_ptr<SocketQueue> queue);
  // False when nothing could take the message (no queue, or the writer gone).
  bool send(SocketMessage message) const;
  // Bytes queued and not yet taken by the writer.
  std::size_t queued_bytes() const;
  // Completes once at most `limit` bytes are queued (or nothing takes
  // them any more). One waiter at a time.
  Task<void> room(std::size_t limit = kQueueRoomBytes) const;
  // Waits once: see SocketQueue::room_changed.
  Task<void> room_changed(std::size_t limit = kQueueRoomBytes) const;
  // See SocketQueue::ring_on_room; an empty sender rings at once.
  void ring_on_room(std::size_t limit, std::weak_ptr<Doorbell> bell) const;
  explicit operator bool() const { return static_cast<bool>(end_); }
  void reset() { end_.reset(); }

 private:
  struct End;
  std::shared_ptr<End> end_;
};

// The receiving end of an incoming queue. Dropping it makes the reader end
// at its next message.
class SocketReceiver {
 public:
  SocketReceiver() = default;
  explicit SocketReceiver(std::shared_ptr<SocketQueue> queue);
  SocketReceiver(SocketReceiver&&) noexcept = default;
  SocketReceiver& operator=(SocketReceiver&& other) noexcept;
  ~SocketReceiver();

  std::optional<SocketMessage> try_take() const { return queue_ ? queue_->try_take() : std::nullopt; }
  bool ended() const { return !queue_ || queue_->ended(); }
  // A message, or the end, is waiting.
  bool ready() const { return !queue_ || queue_->ready(); }
  Task<void> changed() const;
  // The next message; nullopt at the end of the queue.
  Task<std::optional<SocketMessage>> next() const;
  // See SocketQueue::also_ring.
  void also_ring(std::shared_ptr<Doorbell> bell) const {
    if (queue_) queue_->also_ring(std::move(bell));
  }

 private:
  std::shared_ptr<SocketQueue> queue_;
};

struct OpenedSocket {
  SocketSender sender;
  SocketReceiver incoming;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A piece of a message as it came: `size` bytes written to the reader's
// span, of a text message or a binary one; `last` when they end it.
struct BytePiece {
  std::size_t size = 0;
  bool text = false;
  bool last = true;
};

// A client socket its caller reads and writes itself, for a pipe of bytes
// that needs no queue between it and the socket: each read giving the
// bytes of a message as they come.
//
// Use it on the executor of the task that opened it: one receive_some at a
// time, and beside it one send, send_text or close at a time.
class ByteSocket {
 public:
  virtual ~ByteSocket() = default;
  // The next bytes of the messages, at most into.size(); none once the
  // socket has ended (a close came, or it failed).
  virtual Task<std::optional<BytePiece>> receive_some(std::span<char> into) = 0;
  // Writes one binary message, waiting while the socket takes no more;
  // false once the socket has failed.
  virtual Task<bool> send(std::string bytes) = 0;
  // The same for one text message.
  virtual Task<bool> send_text(std::string text) = 0;
  // The close, as a queued close goes out (a code no peer may send as
  // 1011, the reason clipped); completes once the far side answers or the
  // 30 s limit passes.
  virtual Task<void> close(std::uint16_t code, std::string reason) = 0;
};

// Opens `url` ("ws://" over TCP, "wss://" over TLS checked against the
// system's roots and the host name) with the extra headers (a later pair
// replaces an earlier one of the same name) and the subprotocols (joined
// with ", "; the server must choose one of them). Errors: "invalid HTTP
// header name", "failed to parse header value", "Unexpected server
// response: <status>" when the server answers without upgrading, "could
// not resolve to any address", or the WebSocket layer's text. No time limit
// of its own; a caller that needs one races it (it honours cancellation).
// `message_limit` is the largest message and frame the reader takes;
// `incoming_room` what the incoming queue holds before the reader waits.
Task<KitResult<OpenedSocket>> connect_websocket(std::string url, HeaderPairs headers,
                                               std::vector<std::string> subprotocols,
                                               std::size_t message_limit = kSocketLimit,
                                               std::size_t incoming_room = kQueueRoomBytes);

// Opens `url` as connect_websocket does, without subprotocols, as a socket
// its caller reads and writes itself.
Task<KitResult<std::shared_ptr<ByteSocket>>> connect_byte_socket(std::string url, HeaderPairs headers,
                                                                 std::size_t message_limit = kSocketLimit);

}  // namespace ax::remote_kit
