#include "server/http_connection.hpp"

#include <atomic>
#include <chrono>
#include <deque>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "server/answers.hpp"
#include "server/front_door.hpp"
#include "server/screen_output.hpp"
#include "server/websocket.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::string_body>;

constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Until a connection has shown the access token: the time for a whole
// request head, and how many requests it may send.
constexpr auto kUntrustedHeadTimeout = std::chrono::seconds(10);
constexpr int kUntrustedRequests = 4;
constexpr auto kBodyTimeout = std::chrono::seconds(300);
constexpr auto kWriteTimeout = std::chrono::seconds(300);
constexpr std::uint32_t kHeaderLimit = 64u << 10;
// A message goes out in frames of at most this size, so the output cap sees
// a screen that reads slowly make progress within a large message.
constexpr std::size_t kWritePiece = 64u << 10;

auto with_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The body stays on the socket until the front door asks for it.
class SocketBody final : public RequestBody {
 public:
  SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  Task<Result<std::string>> read(std::size_t limit) override {
    if (parser_.is_done()) co_return std::move(parser_.get().body());
    // A declared length over the limit is refused before a byte is read;
    // chunked bodies are counted as they arrive.
    if (auto declared = parser_.content_length(); declared && *declared > limit) {
      failed_ = true;
      co_return fail("too_large");
    }
    parser_.body_limit(limit);
    stream_.expires_after(kBodyTimeout);
    beast::error_code ec;
    co_await http::async_read(stream_, buffer_, parser_, with_ec(ec));
    if (ec) {
      failed_ = true;
      if (ec == http::error::body_limit) co_return fail("too_large");
      // A malformed chunk, a cut-off body, a body that came too slowly.
      co_return fail("bad_request", "The request's body could not be read.");
    }
    co_return std::move(parser_.get().body());
  }
  // The next request can be read from this connection.
  bool consumed() const { return !failed_ && parser_.is_done(); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool failed_ = false;
};

IncomingRequest incoming_from(const Parser& parser) {
  const auto& m = parser.get();
  IncomingRequest r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version();
  for (const auto& field : m) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return r;
}

// --- WebSockets -------------------------------------------------------------

using WsStream = websocket::stream<beast::tcp_stream>;

class BeastWebSocket final : public WebSocketConnection, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(beast::tcp_stream stream, std::shared_ptr<ScreenOutputCap> cap)
      : ws_(std::move(stream)), wake_(ws_.get_executor()), cap_(std::move(cap)) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  WsStream& stream() { return ws_; }

  // Before the writer starts: joins the output cap of every screen, which
  // closes this socket when it has stalled longest while the cap is passed.
  void join_cap() {
    if (!cap_) return;
    std::weak_ptr<BeastWebSocket> weak = weak_from_this();
    ticket_ = cap_->join([weak] {
      auto self = weak.lock();
      if (!self) return;
      asio::dispatch(self->ws_.get_executor(), [self] {
        if (!self->open_) return;
        log_line("the screens' sockets hold too much unsent output: closed the one that stalled longest");
        self->hard_close();
      });
    });
  }

  void send_text(std::string message) override { queue(Outgoing{std::move(message), false, 0}); }

  void close(std::uint16_t code, std::string reason) override {
    reason = std::string(cut_utf8_bytes(reason, 120));
    queue(Outgoing{std::move(reason), true, code});
  }

  Task<std::optional<std::string>> receive() override {
    if (!open_) co_return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws_.async_read(buffer, with_ec(ec));
    if (ec) {
      open_ = false;
      wake_.cancel();
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  bool is_open() const override { return open_; }
  std::size_t queued_bytes() const override { return queued_; }

  // Drains the queue until the socket closes. Runs on the socket's strand.
  Task<void> write_loop() {
    auto self = shared_from_this();
    while (open_) {
      if (out_.empty()) {
        beast::error_code ec;
        co_await wake_.async_wait(with_ec(ec));
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
        continue;
      }
      Outgoing next = std::move(out_.front());
      out_.pop_front();
      beast::error_code ec;
      if (next.is_close) {
        websocket::close_reason why;
        why.code = next.code;
        why.reason = next.text;
        co_await ws_.async_close(why, with_ec(ec));
        open_ = false;
      } else {
        ec = co_await write_message(next.text);
      }
      if (ec) open_ = false;
    }
    hard_close();
    // Whatever was unsent (and the message cut off) is freed by now.
    if (cap_) cap_->leave(ticket_);
    else if (dropped_ >= kTrimAfterDropBytes) trim_heap_soon();
  }

  // The handler has ended: close normally unless it closed already, then
  // let the writer finish.
  void finish() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      if (self->open_ && !self->closing_) self->close_now(1000, "");
      self->wake_.cancel();
    });
  }

 private:
  struct Outgoing {
    std::string text;
    bool is_close;
    std::uint16_t code;
  };

  // One text message in pieces; every piece that gets out is progress.
  // Its bytes stay counted until the whole message is written.
  Task<beast::error_code> write_message(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    std::size_t at = 0;
    do {
      std::size_t n = std::min(kWritePiece, text.size() - at);
      bool last = at + n == text.size();
      std::size_t written = co_await ws_.async_write_some(last, asio::buffer(text.data() + at, n), with_ec(ec));
      if (ec) {
        dropped_ += text.size();
        co_return ec;
      }
      at += written;
      if (!last && cap_) cap_->wrote(ticket_, 0);
    } while (at < text.size());
    // (A hard close while the message went out has zeroed the count.)
    if (open_) queued_ -= text.size();
    if (cap_) cap_->wrote(ticket_, text.size());
    co_return ec;
  }

  void queue(Outgoing item) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), item = std::move(item)]() mutable {
      if (!self->open_ || self->closing_) return;
      if (item.is_close) {
        self->close_now(item.code, std::move(item.text));
      } else {
        std::size_t size = item.text.size();
        self->queued_ += size;
        self->out_.push_back(std::move(item));
        if (self->queued_ > kSocketQueuedOutLimit) {
          log_line("a screen stopped reading its socket: closed it");
          self->hard_close();
        } else if (self->cap_) {
          // May close this socket or others (each on its own strand).
          self->cap_->queued(self->ticket_, size);
        }
      }
      self->wake_.cancel();
    });
  }

  void close_now(std::uint16_t code, std::string reason) {
    closing_ = true;
    out_.push_back(Outgoing{std::move(reason), true, code});
  }

  // Ends the socket at once, dropping what is queued; the writer then
  // ends (a write under way fails).
  void hard_close() {
    open_ = false;
    for (const auto& item : out_) dropped_ += item.text.size();
    out_.clear();
    queued_ = 0;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    wake_.cancel();
  }

  WsStream ws_;
  asio::steady_timer wake_;
  std::shared_ptr<ScreenOutputCap> cap_;  // may be null
  std::uint64_t ticket_ = 0;
  std::deque<Outgoing> out_;  // on the strand only
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> open_{true};
  bool closing_ = false;      // on the strand only
  std::size_t dropped_ = 0;   // on the strand only: bytes never sent
};

Task<void> serve_socket(beast::tcp_stream stream, http::request<http::string_body> request, SocketUpgrade upgrade,
                        std::shared_ptr<ScreenOutputCap> cap) {
  auto socket = std::make_shared<BeastWebSocket>(std::move(stream), std::move(cap));
  WsStream& ws = socket->stream();
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(kSocketMessageLimit);
  ws.write_buffer_bytes(kSocketBufferBytes);
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  beast::error_code ec;
  co_await ws.async_accept(request, with_ec(ec));
  if (ec) co_return;
  socket->join_cap();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, socket->write_loop(), asio::detached);
  try {
    co_await (*upgrade.handler)(socket, std::move(upgrade.captures));
  } catch (const std::exception& e) {
    log_error("a socket handler failed: {}", e.what());
  }
  socket->finish();
}

// --- HTTP -------------------------------------------------------------------

template <class Body>
void fill_response(http::response<Body>& res, const HttpAnswer& answer, unsigned version, bool keep_alive) {
  res.version(version);
  res.result(answer.status);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
}

Task<bool> write_answer(beast::tcp_stream& stream, HttpAnswer answer, const IncomingRequest& req, bool keep_alive) {
  beast::error_code ec;
  stream.expires_after(kWriteTimeout);
  if (req.method == "HEAD") {
    http::response<http::empty_body> res;
    fill_response(res, answer, req.version, keep_alive);
    res.content_length(answer.body.size());
    co_await http::async_write(stream, res, with_ec(ec));
  } else {
    http::response<http::string_body> res;
    fill_response(res, answer, req.version, keep_alive);
    res.body() = std::move(answer.body);
    res.prepare_payload();
    co_await http::async_write(stream, res, with_ec(ec));
  }
  co_return !ec;
}

Task<void> refuse_unparsed(beast::tcp_stream& stream, const beast::error_code& why) {
  bool too_big = why == http::error::header_limit;
  HttpAnswer a = send_json_error(too_big ? 431 : 400, too_big ? "too_large" : "bad_request");
  IncomingRequest r;
  co_await write_answer(stream, std::move(a), r, false);
}

bool is_quiet_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == http::error::partial_message;
}

// Lists the connection among the idle ones while it waits for a head.
// Constructed and destroyed on the connection's strand, where the close
// that shedding asks for also runs.
class IdleWait {
 public:
  IdleWait(IdleConnections* idle, beast::tcp_stream& stream) : idle_(idle) {
    if (idle_ == nullptr) return;
    target_ = std::make_shared<beast::tcp_stream*>(&stream);
    auto executor = stream.get_executor();
    ticket_ = idle_->enter([executor, target = std::weak_ptr<beast::tcp_stream*>(target_)] {
      asio::post(executor, [target] {
        // Gone or no longer waiting: nothing to close.
        if (auto t = target.lock(); t && *t != nullptr) (*t)->close();
      });
    });
  }
  ~IdleWait() {
    if (idle_ == nullptr) return;
    *target_ = nullptr;
    idle_->leave(ticket_);
  }
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;

 private:
  IdleConnections* idle_;
  std::shared_ptr<beast::tcp_stream*> target_;
  std::uint64_t ticket_ = 0;
};

Task<void> serve_requests(beast::tcp_stream& stream, std::shared_ptr<HostView> host, std::string peer,
                          std::shared_ptr<IdleConnections> idle, std::shared_ptr<ScreenOutputCap> output) {
  beast::flat_buffer buffer;
  bool trusted = false;
  int untrusted_requests = 0;
  while (true) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the front door sets the limit per path
    stream.expires_after(trusted ? kIdleTimeout : kUntrustedHeadTimeout);
    beast::error_code ec;
    {
      IdleWait waiting(idle.get(), stream);
      co_await http::async_read_header(stream, buffer, parser, with_ec(ec));
    }
    if (ec) {
      if (!is_quiet_end(ec)) co_await refuse_unparsed(stream, ec);
      co_return;
    }
    IncomingRequest request = incoming_from(parser);
    if (carries_access_token(*host, request)) trusted = true;
    else ++untrusted_requests;
    SocketBody body(stream, buffer, parser);
    FrontDoorOutcome outcome = co_await handle_request(*host, peer, request, body);
    if (auto* upgrade = std::get_if<SocketUpgrade>(&outcome)) {
      co_await serve_socket(std::move(stream), parser.release(), std::move(*upgrade), std::move(output));
      co_return;
    }
    bool keep_alive = parser.keep_alive() && body.consumed() && (trusted || untrusted_requests < kUntrustedRequests);
    if (!co_await write_answer(stream, std::move(std::get<HttpAnswer>(outcome)), request, keep_alive)) co_return;
    if (!keep_alive || host->stop_requested()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace

std::uint64_t IdleConnections::enter(std::function<void()> close) {
  std::lock_guard lock(mu_);
  std::uint64_t ticket = ++next_;
  waiting_.emplace(ticket, std::move(close));
  return ticket;
}

void IdleConnections::leave(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  waiting_.erase(ticket);
}

bool IdleConnections::shed_oldest() {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return false;
    close = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
  }
  close();
  return true;
}

Task<void> serve_http_connection(tcp::socket socket, std::shared_ptr<HostView> host,
                                 std::shared_ptr<IdleConnections> idle, std::shared_ptr<ScreenOutputCap> output) {
  try {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    // A strand of its own, so a socket's reader and writer never run at once.
    auto strand = asio::make_strand(socket.get_executor());
    auto protocol = remote.protocol();
    tcp::socket on_strand(strand, ec ? tcp::v4() : protocol, socket.release());
    beast::tcp_stream stream(std::move(on_strand));
    co_await asio::co_spawn(strand, serve_requests(stream, std::move(host), std::move(peer), std::move(idle), std::move(output)), asio::use_awaitable);
  } catch (const std::exception& e) {
    log_once("http_connection", std::string("a connection failed: ") + e.what());
  }
}

RequestReading read_request_bytes(std::string_view bytes) {
  RequestReading out;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code ec;
  std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) {
    out.head_error = ec ? ec.message() : "the head is incomplete";
    return out;
  }
  out.head = incoming_from(parser);
  std::string_view target = out.head->target;
  const std::size_t limit = body_limit_for_path(target.substr(0, target.find('?')));
  if (auto declared = parser.content_length(); declared && *declared > limit) {
    out.body_error = "too_large";
    return out;
  }
  parser.body_limit(limit);
  parser.eager(true);
  while (!parser.is_done() && used < bytes.size()) {
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) {
    out.body_error = ec == http::error::body_limit ? "too_large" : ec.message();
    return out;
  }
  out.body = std::move(parser.get().body());
  out.text = body_text(*out.body);
  out.json = parse_json_body(*out.text);
  return out;
}

}  // namespace ax
