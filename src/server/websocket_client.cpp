/*
 * Opens a WebSocket against a time limit and puts the library's sender and receiver queues behind
 * the front door's socket interface. A connect that beats the timer is handed to
 * queued_client_socket, which wraps it. In the wrapper, sends go to the sender queue until a local
 * close sets closing_, and reads come from the incoming queue until a close message or the queue's
 * end sets ended_. The two flags are separate, so after a local close a reader can still take what
 * the peer sent.
 */
#include "server/websocket_client.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/async_signal.hpp"
#include "common/first_of.hpp"
#include "remote_kit/socket.hpp"

namespace ax {

namespace {

using remote_kit::SocketMessage;

// The library's client socket, whose reader and writer tasks own the
// stream, seen through the socket interface of the front door.
class QueuedClientSocket final : public WebSocketConnection {
 public:
  explicit QueuedClientSocket(remote_kit::OpenedSocket opened)
      : sender_(std::move(opened.sender)), incoming_(std::move(opened.incoming)) {}
  // A socket dropped without a close is closed without a code.
  ~QueuedClientSocket() override = default;

  void send_text(std::string message) override {
    if (!closing_) sender_.send(SocketMessage::text(std::move(message)));
  }
  void send_shared(SharedText message) override {
    if (message) send_text(*message);
  }
  void send_binary(std::string bytes) override {
    if (!closing_) sender_.send(SocketMessage::binary(std::move(bytes)));
  }
  void close(std::uint16_t code, std::string reason) override {
    // The exchange lets one caller through: a second close, whatever its code, queues no further
    // close frame.
    if (closing_.exchange(true)) return;
    // Code 0: a close frame without a code.
    sender_.send(SocketMessage::close(code != 0 ? std::optional<std::uint16_t>(code) : std::nullopt, std::move(reason)));
  }

  Task<std::optional<std::string>> receive() override {
    auto got = co_await receive_message();
    if (!got) co_return std::nullopt;
    co_return std::move(got->data);
  }

  Task<std::optional<SocketIncoming>> receive_message() override {
    // The end is remembered, so a later call returns none at once instead of waiting on the queue
    // again.
    if (ended_) co_return std::nullopt;
    std::optional<SocketMessage> message = co_await incoming_.next();
    if (message && !message->is_close()) co_return SocketIncoming{std::move(message->data), message->is_binary()};
    if (message) {
      // A close message carries its reason in data, and a missing code is kept as 0, the same
      // meaning 0 has in close(). If the queue ends without a close message, peer_close_ stays
      // empty. It is stored before the watch is set, so whoever wakes from ended() already finds
      // it.
      std::lock_guard lock(mu_);
      peer_close_ = SocketClose{message->code.value_or(0), std::move(message->data)};
    }
    ended_ = true;
    ended_watch_.set(true);
    co_return std::nullopt;
  }
  // Completes only once a receive has reached the end, since nothing else sets the watch: somebody
  // has to keep reading.
  Task<void> ended() override {
    co_await ended_watch_.wait_until([](bool ended) { return ended; });
  }

  bool is_open() const override { return !ended_ && !closing_; }
  std::size_t queued_bytes() const override { return sender_.queued_bytes(); }
  // The queue rings when its writer takes an item, so a writer waits on
  // that rather than looking again and again.
  Task<void> room(std::size_t limit) override { co_await sender_.room(limit); }
  std::optional<SocketClose> peer_close() const override {
    std::lock_guard lock(mu_);
    return peer_close_;
  }

 private:
  remote_kit::SocketSender sender_;
  remote_kit::SocketReceiver incoming_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  Watch<bool> ended_watch_{false};
  mutable std::mutex mu_;
  std::optional<SocketClose> peer_close_;  // behind mu_
};

}  // namespace

Task<OpenedSocket> open_client_websocket(std::string host, std::uint16_t port, std::string target,
                                         HeaderList headers, std::chrono::milliseconds limit,
                                         std::size_t message_limit, std::size_t incoming_room) {
  std::string url = fmt::format("ws://{}:{}{}", host, port, target);
  if (incoming_room == 0) incoming_room = remote_kit::kQueueRoomBytes;
  auto opening = remote_kit::connect_websocket(std::move(url), std::move(headers), {}, message_limit, incoming_room);
  auto late = sleep_for(limit);
  auto raced = co_await first_of(std::move(opening), std::move(late));
  // Index 1 is the timer. Index 0 means that the connect finished in time, which may still be with
  // an error, hence the second check below.
  if (raced.index() == 1) co_return std::unexpected(std::string("The other host did not open the socket in time."));
  auto opened = std::move(std::get<0>(raced));
  if (!opened) co_return std::unexpected("The socket did not open: " + opened.error());
  co_return queued_client_socket(std::move(*opened));
}

std::shared_ptr<WebSocketConnection> queued_client_socket(remote_kit::OpenedSocket opened) {
  return std::make_shared<QueuedClientSocket>(std::move(opened));
}

}  // namespace ax
