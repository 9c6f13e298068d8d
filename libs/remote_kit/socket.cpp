#include "remote_kit/socket.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "remote_kit/whole_message.hpp"

namespace ax::remote_kit {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kSocketBuffer = 128u << 10;

// Visible characters, spaces, tabs and bytes past ASCII; no control bytes.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

struct SocketTarget {
  bool secure = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

KitResult<SocketTarget> parse_socket_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return kit_fail("URL error: " + parsed.error().message());
  SocketTarget out;
  std::string scheme(parsed->scheme());
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return kit_fail("URL error: URL scheme not supported");
  }
  out.host = std::string(parsed->encoded_host());
  if (out.host.empty()) return kit_fail("URL error: empty host");
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
  out.port = parsed->has_port() ? std::string(parsed->port()) : (out.secure ? "443" : "80");
  out.host_header = std::string(parsed->encoded_host_and_port());
  out.target = std::string(parsed->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return out;
}

template <class Ws>
void apply_socket_limits(Ws& ws, std::size_t message_limit) {
  // A closing handshake the peer never answers ends after 30 s.
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.read_message_max(message_limit);
  // Each message goes as one frame (written in pieces of the buffer): a
  // peer that reads frames into whole messages then joins nothing.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kSocketBuffer);
}

// Each message is written whole, so the end of one is never held back
// waiting for the far side to acknowledge what went before it (which a
// delayed acknowledgement makes tens of milliseconds).
void send_without_delay(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

// What the writer gathers into one write of the socket: the frames of the
// messages it finds queued together, up to kGatherBytes of them, each
// message of at most kGatherMessageBytes (a larger one is written alone,
// its bytes never copied).
constexpr std::size_t kGatherBytes = 256u << 10;
constexpr std::size_t kGatherMessageBytes = 32u << 10;

// The layer under the WebSocket that lets its writer send several frames
// in one write: from gather() to flush() every write is kept (and
// completes at once), and flush() sends what was kept in one write of the
// layer below. A write that comes while a flush is under way (a frame the
// reader answers a ping with, say) is kept too and follows, so the bytes
// go out in the order they were written; at any other time each write
// goes straight through. Used on the socket's strand, as the WebSocket is.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (!gathering_ && !flushing_) {
            next_.async_write_some(buffers, std::move(handler));
            return;
          }
          const std::size_t n = asio::buffer_size(buffers);
          const std::size_t at = kept_.size();
          kept_.resize(at + n);
          asio::buffer_copy(asio::buffer(kept_.data() + at, n), buffers);
          asio::post(next_.get_executor(), asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  // Writes from now on are kept for the next flush.
  void gather() { gathering_ = true; }
  bool holds_bytes() const { return !kept_.empty(); }
  // Sends what was kept, and what comes meanwhile, then lets writes go
  // straight through again; the first error of the layer below, if any.
  Task<boost::system::error_code> flush() {
    gathering_ = false;
    flushing_ = true;
    boost::system::error_code ec;
    while (!kept_.empty() && !ec) {
      sending_.swap(kept_);
      co_await asio::async_write(next_, asio::buffer(sending_), asio::redirect_error(asio::use_awaitable, ec));
      sending_.clear();
    }
    flushing_ = false;
    kept_.clear();
    // A socket that once gathered much keeps little while it is quiet.
    if (sending_.capacity() > 2 * kGatherBytes) std::string().swap(sending_);
    if (kept_.capacity() > 2 * kGatherBytes) std::string().swap(kept_);
    co_return ec;
  }
  // Drops what was kept (the socket failed): writes go straight through.
  void drop() {
    gathering_ = false;
    kept_.clear();
  }

 private:
  Next next_;
  bool gathering_ = false;
  bool flushing_ = false;
  std::string kept_;     // written, not yet sent
  std::string sending_;  // what the flush under way sends
};

template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& stream, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Moves the outgoing queue's items to the socket. The messages it finds
// queued together go out in one write (see kGatherBytes), and none is
// let go (its `held` with it) before its bytes went out; ends with a close
// frame.
template <class Ws>
Task<void> run_websocket_writer(std::shared_ptr<Ws> ws, std::shared_ptr<SocketQueue> out) {
  auto& gather = ws->next_layer();
  std::vector<SocketMessage> written;  // sent by the flush under way
  bool closing = false;
  boost::system::error_code ec;
  while (!closing && !ec) {
    written.clear();
    auto item = out->try_take();
    if (!item) {
      if (out->ended()) break;
      co_await out->changed();
      continue;
    }
    std::size_t gathered = 0;
    while (item && !ec) {
      if (item->is_close()) {
        if (gather.holds_bytes()) ec = co_await gather.flush();
        if (ec) break;
        websocket::close_reason reason;
        if (item->code) {
          reason.code = is_passable_close_code(*item->code) ? *item->code : std::uint16_t{1011};
          reason.reason = clip_close_reason(item->data);
        }
        co_await ws->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
        closing = true;
        ec = {};
        break;
      }
      if (item->data.size() <= kGatherMessageBytes) {
        gather.gather();
      } else if (gather.holds_bytes()) {
        ec = co_await gather.flush();
        if (ec) break;
      }
      ws->text(item->is_text());
      co_await ws->async_write(asio::buffer(item->data), asio::redirect_error(asio::use_awaitable, ec));
      gathered += item->data.size();
      written.push_back(std::move(*item));
      item.reset();
      if (!ec && gathered < kGatherBytes) item = out->try_take();
    }
    if (!ec && gather.holds_bytes()) ec = co_await gather.flush();
  }
  gather.drop();
  // Nothing more goes out: later sends fail at once.
  out->end_of_receiver();
  if (!closing && ws->is_open()) {
    boost::system::error_code ignored;
    co_await ws->async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Moves every message the socket receives to the incoming queue, reading
// only while the queue has room; a close frame becomes a close item, a read
// error or the end of the stream just ends the queue.
template <class Ws>
Task<void> run_websocket_reader(std::shared_ptr<Ws> ws, std::shared_ptr<SocketQueue> in, std::size_t room) {
  for (;;) {
    co_await in->room(room);
    boost::system::error_code ec;
    std::string data = co_await read_whole_message(*ws, ec);
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = ws->reason();
      if (reason.code == websocket::close_code::none) {
        in->push(SocketMessage::close(std::nullopt));
      } else {
        in->push(SocketMessage::close(static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())));
      }
      break;
    }
    if (ec) break;
    bool queued = in->push(ws->got_text() ? SocketMessage::text(std::move(data)) : SocketMessage::binary(std::move(data)));
    if (!queued) break;
  }
  in->end_of_senders();
}

template <class Ws>
Task<KitResult<void>> finish_open(std::shared_ptr<Ws> ws, SocketTarget target, HeaderPairs headers,
                                  std::vector<std::string> subprotocols, std::size_t message_limit) {
  apply_socket_limits(*ws, message_limit);
  std::string offered;
  for (const auto& p : subprotocols) offered += (offered.empty() ? "" : ", ") + p;
  ws->set_option(websocket::stream_base::decorator([headers, offered](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
  }));
  websocket::response_type answer;
  boost::system::error_code ec;
  co_await ws->async_handshake(answer, target.host_header, target.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) {
    co_return kit_fail("Unexpected server response: " + std::to_string(answer.result_int()));
  }
  if (ec) co_return kit_fail(ec.message());
  if (!subprotocols.empty()) {
    auto chosen = answer.find(http::field::sec_websocket_protocol);
    if (chosen == answer.end()) co_return kit_fail("Server sent no subprotocol");
    std::string value(chosen->value());
    if (std::find(subprotocols.begin(), subprotocols.end(), value) == subprotocols.end())
      co_return kit_fail("Server sent an invalid subprotocol");
  }
  co_return KitResult<void>{};
}

// The opened socket behind its queues, moved by its writer and reader.
struct StartPumps {
  std::size_t room;  // what the incoming queue holds before the reader waits
  template <class Ws>
  OpenedSocket operator()(std::shared_ptr<Ws> ws, const asio::strand<asio::any_io_executor>& strand) const {
    auto out = std::make_shared<SocketQueue>(strand);
    auto in = std::make_shared<SocketQueue>(strand);
    asio::co_spawn(strand, run_websocket_writer(ws, out), asio::detached);
    asio::co_spawn(strand, run_websocket_reader(ws, in, room), asio::detached);
    return OpenedSocket{SocketSender(out), SocketReceiver(in)};
  }
};

// The opened socket read and written by its caller.
template <class Ws>
class StreamByteSocket final : public ByteSocket {
 public:
  explicit StreamByteSocket(std::shared_ptr<Ws> ws) : ws_(std::move(ws)) { ws_->binary(true); }

  Task<std::optional<BytePiece>> receive_some(std::span<char> into) override {
    if (into.empty()) co_return std::nullopt;
    boost::system::error_code ec;
    std::size_t n = co_await ws_->async_read_some(asio::buffer(into.data(), into.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return BytePiece{n, ws_->got_text(), ws_->is_message_done()};
  }
  Task<bool> send(std::string bytes) override {
    boost::system::error_code ec;
    co_await ws_->async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  Task<bool> send_text(std::string text) override {
    boost::system::error_code ec;
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    ws_->binary(true);
    co_return !ec;
  }
  Task<void> close(std::uint16_t code, std::string reason) override {
    websocket::close_reason why;
    why.code = is_passable_close_code(code) ? code : std::uint16_t{1011};
    why.reason = clip_close_reason(reason);
    boost::system::error_code ignored;
    co_await ws_->async_close(why, asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  std::shared_ptr<Ws> ws_;
};

struct MakeByteSocket {
  template <class Ws>
  std::shared_ptr<ByteSocket> operator()(std::shared_ptr<Ws> ws, const asio::strand<asio::any_io_executor>&) const {
    return std::make_shared<StreamByteSocket<Ws>>(std::move(ws));
  }
};

// A TLS socket with the context it was made with.
struct TlsSocket {
  explicit TlsSocket(const asio::strand<asio::any_io_executor>& strand)
      : context(asio::ssl::context::tls_client), ws(strand, context) {}
  asio::ssl::context context;
  websocket::stream<GatherStream<beast::ssl_stream<beast::tcp_stream>>> ws;
};

}  // namespace

std::string clip_close_reason(std::string_view reason, std::size_t limit) {
  std::size_t end = 0;
  while (end < reason.size()) {
    auto lead = static_cast<unsigned char>(reason[end]);
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (end + width > limit || end + width > reason.size()) break;
    end += width;
  }
  return std::string(reason.substr(0, end));
}

// --- queues ----------------------------------------------------------------

bool SocketQueue::push(SocketMessage message) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    bytes_ += message.data.size();
    items_.push_back(std::move(message));
  }
  ring_changed();
  return true;
}

std::optional<SocketMessage> SocketQueue::try_take() {
  bool ring = false;
  std::optional<SocketMessage> out;
  std::vector<std::shared_ptr<Doorbell>> due;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
    bytes_ -= out->data.size();
    ring = std::exchange(room_wanted_, false);
    if (!room_bells_.empty()) take_due_bells(due);
  }
  if (ring) room_bell_.ring();
  for (const auto& bell : due) bell->ring();
  return out;
}

void SocketQueue::take_due_bells(std::vector<std::shared_ptr<Doorbell>>& due) {
  std::erase_if(room_bells_, [&](const auto& waiting) {
    if (bytes_ > waiting.first && !receiver_gone_) return false;
    if (auto bell = waiting.second.lock()) due.push_back(std::move(bell));
    return true;
  });
}

void SocketQueue::ring_on_room(std::size_t limit, std::weak_ptr<Doorbell> bell) {
  {
    std::lock_guard lock(mu_);
    if (bytes_ > limit && !receiver_gone_) {
      std::erase_if(room_bells_, [](const auto& waiting) { return waiting.second.expired(); });
      room_bells_.emplace_back(limit, std::move(bell));
      return;
    }
  }
  if (auto now = bell.lock()) now->ring();
}

bool SocketQueue::ended() const {
  std::lock_guard lock(mu_);
  return items_.empty() && senders_gone_;
}

std::size_t SocketQueue::queued_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool SocketQueue::ready() const {
  std::lock_guard lock(mu_);
  return !items_.empty() || senders_gone_;
}

Task<void> SocketQueue::room_changed(std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    if (bytes_ <= limit || receiver_gone_) co_return;
    room_wanted_ = true;
  }
  co_await room_bell_.wait();
}

Task<void> SocketQueue::room(std::size_t limit) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (bytes_ <= limit || receiver_gone_) co_return;
    }
    co_await room_changed(limit);
  }
}

void SocketQueue::end_of_senders() {
  {
    std::lock_guard lock(mu_);
    senders_gone_ = true;
  }
  ring_changed();
}

void SocketQueue::also_ring(std::shared_ptr<Doorbell> bell) {
  {
    std::lock_guard lock(mu_);
    also_ = std::move(bell);
  }
  ring_changed();
}

void SocketQueue::ring_changed() {
  std::shared_ptr<Doorbell> also;
  {
    std::lock_guard lock(mu_);
    also = also_;
  }
  bell_.ring();
  if (also) also->ring();
}

void SocketQueue::end_of_receiver() {
  std::vector<std::shared_ptr<Doorbell>> due;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
    bytes_ = 0;
    take_due_bells(due);
  }
  ring_changed();
  room_bell_.ring();
  for (const auto& bell : due) bell->ring();
}

struct SocketSender::End {
  explicit End(std::shared_ptr<SocketQueue> q) : queue(std::move(q)) {}
  ~End() { queue->end_of_senders(); }
  std::shared_ptr<SocketQueue> queue;
};

SocketSender::SocketSender(std::shared_ptr<SocketQueue> queue) : end_(std::make_shared<End>(std::move(queue))) {}

bool SocketSender::send(SocketMessage message) const { return end_ && end_->queue->push(std::move(message)); }

std::size_t SocketSender::queued_bytes() const { return end_ ? end_->queue->queued_bytes() : 0; }

void SocketSender::ring_on_room(std::size_t limit, std::weak_ptr<Doorbell> bell) const {
  if (end_) {
    end_->queue->ring_on_room(limit, std::move(bell));
  } else if (auto now = bell.lock()) {
    now->ring();
  }
}

Task<void> SocketSender::room(std::size_t limit) const {
  if (end_) co_await end_->queue->room(limit);
}

Task<void> SocketSender::room_changed(std::size_t limit) const {
  if (end_) co_await end_->queue->room_changed(limit);
}

SocketReceiver::SocketReceiver(std::shared_ptr<SocketQueue> queue) : queue_(std::move(queue)) {}

SocketReceiver& SocketReceiver::operator=(SocketReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->end_of_receiver();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SocketReceiver::~SocketReceiver() {
  if (queue_) queue_->end_of_receiver();
}

Task<void> SocketReceiver::changed() const {
  if (queue_) co_await queue_->changed();
}

Task<std::optional<SocketMessage>> SocketReceiver::next() const {
  for (;;) {
    if (auto item = try_take()) co_return item;
    if (ended()) co_return std::nullopt;
    co_await changed();
  }
}

// --- opening ---------------------------------------------------------------

namespace {

// Opens the socket and hands it to `made` (StartPumps, MakeByteSocket),
// whose result is the caller's.
template <class Made>
Task<KitResult<std::invoke_result_t<Made, std::shared_ptr<websocket::stream<GatherStream<beast::tcp_stream>>>,
                                    asio::strand<asio::any_io_executor>>>>
open_socket(std::string url, HeaderPairs headers, std::vector<std::string> subprotocols, std::size_t message_limit,
            Made made) {
  auto target = parse_socket_url(url);
  if (!target) co_return std::unexpected(target.error());
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name)) co_return kit_fail("invalid HTTP header name");
    if (!valid_header_value(value)) co_return kit_fail("failed to parse header value");
  }
  for (const auto& p : subprotocols) {
    if (!valid_header_value(p)) co_return kit_fail("failed to parse header value");
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::resolver resolver(strand);
  boost::system::error_code ec;
  auto addresses = co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || addresses.empty()) co_return kit_fail("could not resolve to any address");

  if (!target->secure) {
    auto ws = std::make_shared<websocket::stream<GatherStream<beast::tcp_stream>>>(strand);
    co_await beast::get_lowest_layer(*ws).async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return kit_fail(ec.message());
    send_without_delay(beast::get_lowest_layer(*ws));
    auto opened = co_await finish_open(ws, std::move(*target), std::move(headers), std::move(subprotocols), message_limit);
    if (!opened) co_return std::unexpected(opened.error());
    co_return made(std::move(ws), strand);
  }
  auto tls = std::make_shared<TlsSocket>(strand);
  tls->context.set_default_verify_paths();
  tls->context.set_verify_mode(asio::ssl::verify_peer);
  auto& stream = tls->ws.next_layer().next_layer();
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) co_return kit_fail("TLS: bad host name");
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  co_await beast::get_lowest_layer(tls->ws).async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return kit_fail(ec.message());
  send_without_delay(beast::get_lowest_layer(tls->ws));
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return kit_fail(ec.message());
  // The socket keeps its TLS context alive.
  std::shared_ptr<websocket::stream<GatherStream<beast::ssl_stream<beast::tcp_stream>>>> ws(tls, &tls->ws);
  auto opened = co_await finish_open(ws, std::move(*target), std::move(headers), std::move(subprotocols), message_limit);
  if (!opened) co_return std::unexpected(opened.error());
  co_return made(std::move(ws), strand);
}

}  // namespace

Task<KitResult<OpenedSocket>> connect_websocket(std::string url, HeaderPairs headers,
                                               std::vector<std::string> subprotocols, std::size_t message_limit,
                                               std::size_t incoming_room) {
  co_return co_await open_socket(std::move(url), std::move(headers), std::move(subprotocols), message_limit,
                                 StartPumps{incoming_room});
}

Task<KitResult<std::shared_ptr<ByteSocket>>> connect_byte_socket(std::string url, HeaderPairs headers,
                                                                 std::size_t message_limit) {
  co_return co_await open_socket(std::move(url), std::move(headers), {}, message_limit, MakeByteSocket{});
}

}  // namespace ax::remote_kit
