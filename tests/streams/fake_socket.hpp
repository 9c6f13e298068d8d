// An open socket without a network for the stream tests: what the host
// sends is queued for the test to read, what the test "sends as the
// screen" is handed to the stream's reads. With `count_output`, the bytes
// sent and not yet read by the test count as the socket's unsent output,
// as a screen that reads slowly leaves them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async_queue.hpp"
#include "common/async_signal.hpp"
#include "common/json.hpp"
#include "server/websocket.hpp"

namespace ax::test {

class FakeSocket final : public WebSocketConnection {
 public:
  explicit FakeSocket(boost::asio::any_io_executor ex) : sent_(ex), screen_(ex) {}

  void send_text(std::string message) override {
    if (closing_) return;
    unread_ += message.size();
    sent_.push(std::move(message));
  }
  void send_shared(SharedText message) override { send_text(*message); }
  void send_binary(std::string bytes) override { send_text(std::move(bytes)); }
  Task<std::optional<std::string>> receive() override {
    auto got = co_await screen_.pop();
    if (got.status != PopStatus::item) co_return std::nullopt;
    co_return std::move(*got.value);
  }
  Task<std::optional<SocketIncoming>> receive_message() override {
    auto got = co_await receive();
    if (!got) co_return std::nullopt;
    co_return SocketIncoming{std::move(*got), false};
  }
  void close(std::uint16_t code, std::string reason) override {
    if (closing_) return;
    closing_ = true;
    sent_.push("close " + std::to_string(code) + (reason.empty() ? "" : " " + reason));
    screen_.close();
  }
  bool is_open() const override { return !closing_; }
  std::size_t queued_bytes() const override { return counting_ ? unread_.load() : 0; }
  // The test's reads ring no bell: a writer looks again every 2 ms.
  Task<void> room(std::size_t limit) override {
    while (is_open() && queued_bytes() > limit) co_await sleep_for(std::chrono::milliseconds(2));
  }
  void count_output() { counting_ = true; }

  // As the screen.
  void screen_sends(std::string text) { screen_.push(std::move(text)); }
  void screen_closes() { screen_.close(); }

  // The next message the host sent (a close shows as "close <code>"); none
  // within the limit gives "".
  Task<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto got = co_await sent_.pop(limit);
    if (got.value) unread_ -= std::min(unread_.load(), got.value->size());
    co_return got.value.value_or("");
  }
  Task<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string text = co_await next_text(limit);
    auto v = parse_lenient(text);
    co_return v ? *v : Json(text);
  }
  // The next message whose `t` is `kind`, skipping others; null when none
  // comes within the limit.
  Task<Json> next_of(std::string kind, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return nullptr;
      Json m = co_await next(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      if (m.is_object() && m.value("t", "") == kind) co_return m;
      if (m == Json("")) co_return nullptr;
    }
  }
  std::size_t pending() const { return sent_.size(); }

 private:
  AsyncQueue<std::string> sent_;
  AsyncQueue<std::string> screen_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> counting_{false};
  std::atomic<std::size_t> unread_{0};
};

// Starts a stream body on a strand of its own, as a connection would.
template <class F>
void start_on_strand(boost::asio::any_io_executor ex, F body) {
  auto strand = boost::asio::make_strand(ex);
  boost::asio::co_spawn(strand, std::move(body), boost::asio::detached);
}

}  // namespace ax::test
