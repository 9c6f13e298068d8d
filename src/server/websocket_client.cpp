#include "server/websocket_client.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/text.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::size_t kClientMessageLimit = 64u << 20;
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto kCloseLimit = std::chrono::seconds(30);

auto with_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Every operation on the stream runs on its strand: callers on other
// executors reach it through co_spawn.
class ClientWebSocket final : public WebSocketConnection, public std::enable_shared_from_this<ClientWebSocket> {
 public:
  explicit ClientWebSocket(Strand strand) : strand_(strand), ws_(strand) {}

  const Strand& strand() const { return strand_; }
  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  void send_text(std::string message) override { queue(make_shared_text(std::move(message)), false, 0); }
  void send_shared(SharedText message) override {
    if (message) queue(std::move(message), false, 0);
  }
  void close(std::uint16_t code, std::string reason) override {
    queue(make_shared_text(std::string(cut_utf8_bytes(reason, 120))), true, code);
  }

  Task<std::optional<std::string>> receive() override {
    if (!open_) co_return std::nullopt;
    co_return co_await asio::co_spawn(strand_, read_one(shared_from_this()), asio::use_awaitable);
  }

  bool is_open() const override { return open_; }
  std::size_t queued_bytes() const override { return queued_; }
  std::optional<SocketClose> peer_close() const override {
    std::lock_guard lock(mu_);
    return peer_close_;
  }

 private:
  struct Outgoing {
    SharedText text;
    bool is_close = false;
    std::uint16_t code = 0;
  };

  static Task<std::optional<std::string>> read_one(std::shared_ptr<ClientWebSocket> self) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await self->ws_.async_read(buffer, with_ec(ec));
    if (!ec) co_return beast::buffers_to_string(buffer.data());
    if (ec == websocket::error::closed) {
      std::lock_guard lock(self->mu_);
      self->peer_close_ =
          SocketClose{static_cast<std::uint16_t>(self->ws_.reason().code), std::string(self->ws_.reason().reason.data(), self->ws_.reason().reason.size())};
    }
    self->hard_close();
    co_return std::nullopt;
  }

  void queue(SharedText text, bool is_close, std::uint16_t code) {
    bool start = false;
    bool over = false;
    {
      std::lock_guard lock(mu_);
      if (!open_ || closing_) return;
      if (is_close) {
        closing_ = true;
      } else {
        queued_ += text->size();
        over = queued_ > kSocketQueuedOutLimit;
      }
      out_.push_back(Outgoing{std::move(text), is_close, code});
      if (!writing_) writing_ = start = true;
    }
    if (over) {
      asio::dispatch(strand_, [self = shared_from_this()] { self->hard_close(); });
      return;
    }
    if (start) asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
  }

  // Writes what is queued, in order, until the queue is empty.
  static Task<void> write_loop(std::shared_ptr<ClientWebSocket> self) {
    std::vector<Outgoing> batch;
    for (;;) {
      batch.clear();
      {
        std::lock_guard lock(self->mu_);
        if (self->open_) batch.swap(self->out_);
        if (batch.empty()) {
          self->writing_ = false;
          co_return;
        }
      }
      for (const auto& item : batch) {
        if (!self->open_) break;
        beast::error_code ec;
        if (item.is_close) {
          websocket::close_reason why;
          why.code = item.code;
          why.reason = *item.text;
          co_await self->ws_.async_close(why, with_ec(ec));
          self->hard_close();
          break;
        }
        co_await self->ws_.async_write(asio::buffer(*item.text), with_ec(ec));
        self->queued_ -= std::min<std::size_t>(self->queued_, item.text->size());
        if (ec) self->hard_close();
      }
    }
  }

  // Ends the connection at once, dropping what is queued. On the strand.
  void hard_close() {
    open_ = false;
    {
      std::lock_guard lock(mu_);
      out_.clear();
      queued_ = 0;
    }
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

  Strand strand_;
  websocket::stream<beast::tcp_stream> ws_;  // on the strand only
  mutable std::mutex mu_;
  std::vector<Outgoing> out_;              // behind mu_
  bool closing_ = false;                   // behind mu_: a close is queued
  bool writing_ = false;                   // behind mu_: the writer runs
  std::optional<SocketClose> peer_close_;  // behind mu_
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> open_{true};
};

std::string status_text(const websocket::response_type& res) {
  std::string reason(res.reason());
  return reason.empty() ? std::to_string(res.result_int()) : fmt::format("{} {}", res.result_int(), reason);
}

Task<OpenedSocket> connect_and_handshake(std::shared_ptr<ClientWebSocket> socket, std::string host,
                                         std::uint16_t port, std::string target, HeaderList headers,
                                         std::chrono::milliseconds limit) {
  auto& ws = socket->stream();
  auto& lowest = beast::get_lowest_layer(ws);
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(fmt::format("{} is not an address to open a socket to.", host));
  const std::string late = "The other host did not open the socket in time.";
  lowest.expires_after(limit);
  co_await lowest.async_connect(tcp::endpoint(address, port), with_ec(ec));
  if (ec) co_return std::unexpected(ec == beast::error::timeout ? late : "No connection: " + ec.message());
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  co_await ws.async_handshake(res, fmt::format("{}:{}", host, port), target, with_ec(ec));
  if (ec) {
    if (ec == beast::error::timeout) co_return std::unexpected(late);
    if (res.result_int() != 0 && res.result_int() != 101)
      co_return std::unexpected("The other host refused the socket: " + status_text(res));
    co_return std::unexpected("The socket did not open: " + ec.message());
  }
  // From here on the socket's own timeouts apply.
  lowest.expires_never();
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = kCloseLimit;
  timeouts.idle_timeout = kIdleLimit;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(kClientMessageLimit);
  ws.write_buffer_bytes(kSocketBufferBytes);
  co_return std::shared_ptr<WebSocketConnection>(std::move(socket));
}

}  // namespace

Task<OpenedSocket> open_client_websocket(std::string host, std::uint16_t port, std::string target,
                                         HeaderList headers, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<ClientWebSocket>(asio::make_strand(ex));
  Strand strand = socket->strand();
  co_return co_await asio::co_spawn(strand,
                                    connect_and_handshake(std::move(socket), std::move(host), port, std::move(target),
                                                          std::move(headers), limit),
                                    asio::use_awaitable);
}

}  // namespace ax
