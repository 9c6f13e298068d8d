#include "pipe/socket_pipes.hpp"

#include <array>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/first_of.hpp"
#include "common/random.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
using remote_kit::OpenedSocket;
using remote_kit::SocketMessage;
using remote_kit::SocketQueue;
using remote_kit::SocketReceiver;
using remote_kit::SocketSender;

// Counts a pump out when it ends, however it ends.
struct PumpGuard {
  std::shared_ptr<Watch<int>> running;
  ~PumpGuard() {
    running->update([](int& n) { --n; });
  }
};

// The close code a writer sends for a queued close: none stays none.
std::uint16_t sendable_code(const std::optional<std::uint16_t>& code) {
  if (!code) return 0;
  return remote_kit::is_passable_close_code(*code) ? *code : 1011;
}

// The code a bridge passes on.
std::uint16_t passed_code(const std::optional<std::uint16_t>& code) {
  return code && remote_kit::is_passable_close_code(*code) ? *code : 1011;
}

Task<void> run_server_writer(std::shared_ptr<WebSocketConnection> ws, SocketReceiver out,
                             std::shared_ptr<Watch<int>> running) {
  PumpGuard guard{std::move(running)};
  for (;;) {
    std::optional<SocketMessage> item = co_await out.next();
    if (!item) {
      ws->close(0, "");
      break;
    }
    if (item->is_close()) {
      ws->close(sendable_code(item->code), remote_kit::clip_close_reason(item->data));
      break;
    }
    if (item->is_text()) {
      ws->send_text(std::move(item->data));
    } else {
      ws->send_binary(std::move(item->data));
    }
    // A few pieces at most wait in the socket's own queue.
    co_await ws->room(remote_kit::kPipeRoomBytes);
    if (!ws->is_open()) break;
  }
}

Task<void> run_server_reader(std::shared_ptr<WebSocketConnection> ws, SocketSender in,
                             std::shared_ptr<Watch<int>> running) {
  PumpGuard guard{std::move(running)};
  for (;;) {
    co_await in.room(remote_kit::kPipeRoomBytes);
    std::optional<SocketIncoming> got = co_await ws->receive_message();
    if (!got) {
      if (auto close = ws->peer_close()) {
        std::optional<std::uint16_t> code;
        if (close->code != 0) code = close->code;
        in.send(SocketMessage::close(code, std::move(close->reason)));
      }
      break;
    }
    bool queued = in.send(got->binary ? SocketMessage::binary(std::move(got->data))
                                      : SocketMessage::text(std::move(got->data)));
    if (!queued) break;
  }
}

// Waits until side `from` may have something to pass to `to`: a message
// (or its end) when `to` has room, else room at `to`. At once when that
// is so already (a ring may have been taken by an earlier wait).
Task<void> next_change(const OpenedSocket& from, const OpenedSocket& to) {
  if (to.sender.queued_bytes() > remote_kit::kPipeRoomBytes) {
    co_await to.sender.room_changed(remote_kit::kPipeRoomBytes);
  } else if (!from.incoming.ready()) {
    co_await from.incoming.changed();
  }
}

}  // namespace

Task<void> SplitSocket::ended() const {
  if (running) co_await running->wait_until([](int n) { return n <= 0; });
}

Task<SplitSocket> split_server_socket(std::shared_ptr<WebSocketConnection> socket) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<SocketQueue>(ex);
  auto in = std::make_shared<SocketQueue>(ex);
  SplitSocket split;
  split.running = std::make_shared<Watch<int>>(2);
  split.pair.sender = SocketSender(out);
  split.pair.incoming = SocketReceiver(in);
  asio::co_spawn(ex, run_server_writer(socket, SocketReceiver(out), split.running), asio::detached);
  asio::co_spawn(ex, run_server_reader(std::move(socket), SocketSender(in), split.running), asio::detached);
  co_return split;
}

Task<void> bridge_websockets(OpenedSocket a, OpenedSocket b) {
  std::array<OpenedSocket*, 2> side{&a, &b};
  std::minstd_rand pick(random_u32());
  for (;;) {
    // Either direction first, chosen afresh each time, so neither starves.
    const std::size_t first = pick() & 1u;
    bool passed = false;
    for (std::size_t k = 0; k < 2 && !passed; ++k) {
      OpenedSocket& from = *side[first ^ k];
      OpenedSocket& to = *side[1 - (first ^ k)];
      if (to.sender.queued_bytes() > remote_kit::kPipeRoomBytes) continue;
      std::optional<SocketMessage> message = from.incoming.try_take();
      if (!message) {
        if (!from.incoming.ended()) continue;
        to.sender.send(SocketMessage::close(1011));
        co_return;
      }
      if (message->is_close()) {
        to.sender.send(SocketMessage::close(passed_code(message->code), remote_kit::clip_close_reason(message->data)));
        co_return;
      }
      if (!to.sender.send(std::move(*message))) {
        from.sender.send(SocketMessage::close(1011));
        co_return;
      }
      passed = true;
    }
    if (!passed) {
      co_await first_of(next_change(a, b), next_change(b, a));
    }
  }
}

}  // namespace ax
