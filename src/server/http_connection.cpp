#include "server/http_connection.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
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

#include <fmt/format.h>

#include "common/answer_pieces.hpp"
#include "common/async_signal.hpp"
#include "common/deferred_wakes.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "remote_kit/whole_message.hpp"
#include "server/answer_head.hpp"
#include "server/answers.hpp"
#include "server/drained_read.hpp"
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

constexpr auto kIdleTimeout = std::chrono::seconds(120);
// An idle socket closed to give its descriptor to a newcomer.
constexpr std::uint16_t kShedCode = 1013;
constexpr std::string_view kShedSentence =
    "This computer ran short of connections and closed this idle one; open it again in a moment.";
// Until a connection has shown the access token: the time for a whole
// request head, and how many requests it may send.
constexpr auto kUntrustedHeadTimeout = std::chrono::seconds(10);
constexpr int kUntrustedRequests = 4;
constexpr auto kBodyTimeout = std::chrono::seconds(300);
constexpr auto kWriteTimeout = std::chrono::seconds(300);
// A message goes out in frames of at most this size, so the output cap sees
// a screen that reads slowly make progress within a large message.
constexpr std::size_t kWritePiece = 64u << 10;
// A write buffer that grew past this is let go once written, not kept for
// the socket's lifetime.
constexpr std::size_t kKeptWriteBuffer = 1u << 20;

// An answer's body larger than this is written in pieces and, while it
// is, counted among what the readers hold (the output cap): a reader that
// stops taking it is closed once the readers together hold more than the
// cap and it has gone longest without taking a piece. Smaller answers go
// out in one write, as they come.
constexpr std::size_t kSmallAnswer = 1u << 20;

auto with_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The one timer of a connection. Its waits (for a request's head, for a
// body, for an answer's writes) end by the deadline last set, when the
// socket is closed as a timed-out stream's is; while a request is handled
// none is set. Setting one is a store: the timer, armed for the earliest
// deadline it was given, looks again when it fires and waits on for the
// one set since, so a request arms and cancels no timer and the connection
// wakes for it about once a timeout.
//
// Made, set and dropped on the connection's strand, where the timer's
// wake-ups run too.
class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionDeadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~ConnectionDeadline() {
    release();
    state_->timer.cancel();
  }
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expires_after(Clock::duration timeout) {
    State& s = *state_;
    s.deadline = Clock::now() + timeout;
    if (s.wakes > s.deadline) arm(state_, s.deadline);
  }
  void expires_never() { state_->deadline = Clock::time_point::max(); }
  // Before the socket moves on (a WebSocket keeps its own timeouts): the
  // timer never closes it.
  void release() {
    state_->socket = nullptr;
    expires_never();
  }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point wakes = Clock::time_point::max();  // max: no wait under way
    std::uint64_t turn = 0;                                // the wait under way
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->wakes = at;
    const std::uint64_t turn = ++state->turn;
    state->timer.expires_at(at);
    state->timer.async_wait([state, turn](const beast::error_code&) { woke(state, turn); });
  }

  static void woke(const std::shared_ptr<State>& state, std::uint64_t turn) {
    State& s = *state;
    // A wait cancelled for an earlier one: that one looks for itself.
    if (turn != s.turn) return;
    s.wakes = Clock::time_point::max();
    if (s.socket == nullptr || s.deadline == Clock::time_point::max()) return;
    if (Clock::now() < s.deadline) return arm(state, s.deadline);
    beast::error_code ignored;
    s.socket->close(ignored);
  }

  std::shared_ptr<State> state_;
};

// A large answer's body counted in the output cap while it is written:
// each piece the reader takes is progress; the cap's close ends the
// connection (on its strand, while the answer is still being written).
class HeldAnswer {
 public:
  HeldAnswer(ScreenOutputCap* cap, tcp::socket& socket, std::size_t bytes) : cap_(cap) {
    if (cap_ == nullptr) return;
    alive_ = std::make_shared<tcp::socket*>(&socket);
    auto executor = socket.get_executor();
    ticket_ = cap_->join([executor, alive = std::weak_ptr<tcp::socket*>(alive_)] {
      asio::post(executor, [alive] {
        if (auto s = alive.lock()) {
          log_line("a reader stopped taking its answer: closed its connection");
          beast::error_code ignored;
          (*s)->close(ignored);
        }
      });
    });
    cap_->queued(ticket_, bytes);
  }
  ~HeldAnswer() {
    if (cap_ != nullptr) cap_->leave(ticket_);
  }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  void progressed() {
    if (cap_ != nullptr) cap_->wrote(ticket_, 0);
  }

 private:
  ScreenOutputCap* cap_;
  std::uint64_t ticket_ = 0;
  std::shared_ptr<tcp::socket*> alive_;  // on the connection's strand only
};

// The connection's place among the idle ones, for as long as it serves
// requests and then as the socket it becomes (which holds it with the
// connection). Made on the connection's strand, where its waits are marked
// and the close that shedding asks for runs: that close acts only while a
// wait (for a head, for the rest of a body, for a socket's next message)
// is on. It closes the stream until a socket takes it over.
class IdleMembership {
 public:
  IdleMembership(std::shared_ptr<IdleConnections> idle, std::string client, tcp::socket& socket)
      : idle_(std::move(idle)) {
    if (!idle_) return;
    state_ = std::make_shared<State>();
    state_->shed = [&socket] {
      beast::error_code ignored;
      socket.close(ignored);
    };
    auto executor = socket.get_executor();
    member_ = idle_->join(std::move(client), [executor, state = std::weak_ptr<State>(state_)] {
      asio::post(executor, [state] {
        // Gone or no longer waiting: nothing to close.
        if (auto s = state.lock(); s && s->waiting.load(std::memory_order_relaxed)) s->shed();
      });
    });
  }
  ~IdleMembership() {
    if (member_ == nullptr) return;
    state_->waiting = false;
    idle_->leave(member_);
  }
  IdleMembership(const IdleMembership&) = delete;
  IdleMembership& operator=(const IdleMembership&) = delete;

  // Before the stream moves into a socket: shedding runs `shed` instead.
  void hand_over(std::function<void()> shed) {
    if (state_) state_->shed = std::move(shed);
  }
  // Activity within a wait (a socket's message written out): the wait
  // counts from now.
  void renew() {
    if (member_ != nullptr && state_->waiting.load(std::memory_order_relaxed)) IdleConnections::renew_wait(member_);
  }

  // Marks a wait for a request head or body, or for a socket's message, for
  // as long as it lives.
  class Wait {
   public:
    explicit Wait(IdleMembership& m) : m_(m) {
      if (m_.member_ == nullptr) return;
      m_.state_->waiting = true;
      IdleConnections::begin_wait(m_.member_);
    }
    ~Wait() {
      if (m_.member_ == nullptr) return;
      m_.state_->waiting = false;
      IdleConnections::end_wait(m_.member_);
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    IdleMembership& m_;
  };

 private:
  struct State {
    std::function<void()> shed;  // on the connection's strand only
    std::atomic<bool> waiting{false};
  };
  std::shared_ptr<IdleConnections> idle_;
  std::shared_ptr<State> state_;
  IdleConnections::Member* member_ = nullptr;
};

// A connection keeps the room of its last request's texts for the next
// one, up to these sizes.
constexpr std::size_t kKeptTextRoom = 1u << 10;
constexpr std::size_t kKeptHeaders = 64;

void assign_kept(std::string& to, std::string_view from) {
  if (to.capacity() > kKeptTextRoom && from.size() <= kKeptTextRoom) to = std::string(from);
  else to.assign(from.data(), from.size());
}

// HTTP's parser (Beast's) with the head written straight into the request
// the front door receives: `into`, on a connection its last request, whose
// texts keep their room. The body goes into a text of its own as a string
// body's reader fills it. Fields after the body (a chunked body's trailer)
// are not the head's: they are counted, each as its line is sent, and
// passed over.
class RequestReader final : public http::basic_parser<true> {
 public:
  explicit RequestReader(IncomingRequest& into) : into_(into) {}

  const IncomingRequest& request() const { return into_; }
  std::string& body() { return body_; }
  std::size_t trailer_bytes() const { return trailer_bytes_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    assign_kept(into_.method, method);
    assign_kept(into_.target, target);
    into_.version = static_cast<unsigned>(version);
    if (into_.headers.capacity() > kKeptHeaders) HeaderList().swap(into_.headers);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (is_header_done()) {
      trailer_bytes_ += name.size() + value.size() + 4;
      return;
    }
    if (fields_ == into_.headers.size()) into_.headers.emplace_back();
    assign_kept(into_.headers[fields_].first, name);
    assign_kept(into_.headers[fields_].second, value);
    ++fields_;
  }
  void on_header_impl(beast::error_code&) override { into_.headers.resize(fields_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    if (!length) return;
    if (*length > body_.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view piece, beast::error_code& ec) override { return take(piece, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code& ec) override {
    return take(piece, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view piece, beast::error_code& ec) {
    if (piece.size() > body_.max_size() - body_.size()) {
      ec = http::error::buffer_overflow;
      return 0;
    }
    body_.append(piece.data(), piece.size());
    return piece.size();
  }

  IncomingRequest& into_;
  std::size_t fields_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::string body_;
};

// The body stays on the socket until the front door asks for it.
// While it comes the connection is among the idle ones: a body that comes a
// byte at a time holds a descriptor as an idle connection does.
//
// The fields of a trailer after a chunked body count within the head's
// limit (kRequestHeadLimit) with the head's `head_bytes`: the bytes not
// yet parsed are held within that limit while the body comes (the parser
// takes a trailer only once it has come whole), and a trailer that does
// not fit beside the head fails the read, the connection answering 431.
class SocketBody final : public RequestBody {
 public:
  SocketBody(tcp::socket& socket, ConnectionDeadline& deadline, beast::flat_buffer& buffer, RequestReader& parser,
             IdleMembership& idle, std::size_t head_bytes)
      : socket_(socket), deadline_(deadline), buffer_(buffer), parser_(parser), idle_(idle), head_bytes_(head_bytes) {}

  Task<Result<std::string>> read(std::size_t limit) override {
    if (parser_.is_done()) co_return std::move(parser_.body());
    // A declared length over the limit is refused before a byte is read;
    // chunked bodies are counted as they arrive.
    if (auto declared = parser_.content_length(); declared && *declared > limit) {
      failed_ = true;
      co_return fail("too_large");
    }
    parser_.body_limit(limit);
    deadline_.expires_after(kBodyTimeout);
    beast::error_code ec;
    // A client that waits to be asked for its body (curl with a large one)
    // is asked now: its head was accepted. One refused before this was
    // answered at once and never sent it.
    if (wants_continue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), with_ec(ec));
      if (ec) {
        deadline_.expires_never();
        failed_ = true;
        co_return fail("bad_request", "The request's body could not be read.");
      }
    }
    const std::size_t unbounded = buffer_.max_size();
    buffer_.max_size(std::max(buffer_.size(), kRequestHeadLimit));
    {
      IdleMembership::Wait waiting(idle_);
      co_await http::async_read(socket_, buffer_, parser_, with_ec(ec));
    }
    deadline_.expires_never();
    buffer_.max_size(unbounded);
    if (ec == http::error::buffer_overflow || (!ec && head_bytes_ + parser_.trailer_bytes() > kRequestHeadLimit)) {
      failed_ = true;
      head_too_large_ = true;
      co_return fail("too_large", std::string(kHeadTooLarge));
    }
    if (ec) {
      failed_ = true;
      if (ec == http::error::body_limit) co_return fail("too_large");
      // A malformed chunk, a cut-off body, a body that came too slowly.
      co_return fail("bad_request", "The request's body could not be read.");
    }
    co_return std::move(parser_.body());
  }
  // The next request can be read from this connection.
  bool consumed() const { return !failed_ && parser_.is_done(); }
  // The trailer did not fit beside the head: the request is answered 431,
  // whatever its route made of the failed read.
  bool head_too_large() const { return head_too_large_; }

 private:
  bool wants_continue() const {
    const IncomingRequest& head = parser_.request();
    const std::string* expect = head.header("expect");
    return head.version >= 11 && expect != nullptr && beast::iequals(*expect, "100-continue");
  }

  tcp::socket& socket_;
  ConnectionDeadline& deadline_;
  beast::flat_buffer& buffer_;
  RequestReader& parser_;
  IdleMembership& idle_;
  const std::size_t head_bytes_;
  bool failed_ = false;
  bool head_too_large_ = false;
};

// A transfer coding other than chunked alone ("gzip", "foo", "chunked,
// chunked"): the parser reads no body for it, so the bytes that follow the
// head would be read as the next request.
bool has_unknown_transfer_coding(const IncomingRequest& request) {
  int codings = 0;
  bool other = false;
  for (const auto& [name, value] : request.headers) {
    if (!beast::iequals(name, "transfer-encoding")) continue;
    http::token_list list(value);
    if (list.begin() == list.end()) other = true;
    for (auto coding : list) {
      ++codings;
      other = other || !beast::iequals(coding, "chunked");
    }
  }
  return other || codings > 1;
}

// The head a WebSocket's handshake reads, as the request came.
http::request<http::string_body> upgrade_request(const IncomingRequest& request) {
  http::request<http::string_body> r;
  r.method_string(request.method);
  r.target(request.target);
  r.version(request.version);
  for (const auto& [name, value] : request.headers) r.insert(name, value);
  return r;
}

// --- WebSockets -------------------------------------------------------------

// The layer under a screen's WebSocket that gathers its writes. While the
// writer holds it, every frame is appended to one buffer (a frame Beast
// writes completes at once); releasing it sends the lot in one socket
// write. Frames written outside a hold (pings, pongs, the close frame) are
// sent as they come, behind what is being sent already, so frames never
// interleave. Those complete at once as well, so a peer that sends pings
// and never reads would have their pongs pile up here: their bytes are
// reported as queued and, once written or dropped, as freed, and count
// against the same limits as the messages. Runs on the connection's strand
// only.
class GatheringStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit GatheringStream(beast::tcp_stream stream) : inner_(std::move(stream)), drained_(inner_.get_executor()) {
    drained_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return inner_; }
  const beast::tcp_stream& next_layer() const noexcept { return inner_; }

  // What a flush's handler keeps alive (the socket that owns this layer).
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Told the bytes of frames written outside a hold as they are queued, and
  // as they leave (written, or dropped when the socket failed).
  void set_loose_counters(std::function<void(std::size_t)> queued, std::function<void(std::size_t)> freed) {
    loose_queued_ = std::move(queued);
    loose_freed_ = std::move(freed);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          beast::error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            n = asio::buffer_size(data);
            std::size_t at = pending_.size();
            pending_.resize(at + n);
            asio::buffer_copy(asio::buffer(pending_.data() + at, n), data);
            if (!held_) {
              pending_loose_ += n;
              if (loose_queued_) loose_queued_(n);
            }
            flush();
          }
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Appends one unmasked frame, as a server sends it: a text frame or a
  // continuation of one, the last of its message when `fin`. Only the
  // socket's writer calls this, while it holds the layer and no WebSocket
  // write of its own is under way, so the frame never lands inside another.
  void append_frame(bool continuation, bool fin, std::string_view payload, bool binary = false) {
    put_frame(pending_, continuation ? 0x0 : binary ? 0x2 : 0x1, fin, payload);
  }
  std::size_t pending_bytes() const { return pending_.size(); }

  // The socket's last frame (its close), written at once as far as the
  // socket takes it without waiting; none while other bytes are on their
  // way, so it never lands inside another. The socket ends right after.
  void write_last_frame(unsigned opcode, std::string_view payload) {
    if (failed_ || !drained()) return;
    std::string frame;
    put_frame(frame, opcode, true, payload);
    beast::error_code ec;
    inner_.socket().non_blocking(true, ec);
    if (!ec) inner_.socket().write_some(asio::buffer(frame), ec);
  }

  void hold() { held_ = true; }
  void release() {
    held_ = false;
    flush();
  }
  bool drained() const { return failed_ || (!flushing_ && pending_.empty()); }
  beast::error_code failure() const { return failed_; }

  // Completes once everything appended has been written (or the socket
  // failed); the failure is in failure().
  template <class Token>
  auto async_drain(Token&& token) {
    return asio::async_compose<Token, void(beast::error_code)>(DrainOp{*this}, token, *this);
  }

 private:
  // One unmasked frame appended to `out`.
  static void put_frame(std::string& out, unsigned opcode, bool fin, std::string_view payload) {
    char head[10];
    std::size_t used = 2;
    head[0] = static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    std::uint64_t n = payload.size();
    if (n < 126) {
      head[1] = static_cast<char>(n);
    } else if (n <= 0xffff) {
      head[1] = 126;
      head[2] = static_cast<char>(n >> 8);
      head[3] = static_cast<char>(n);
      used = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(n >> (56 - 8 * i));
      used = 10;
    }
    out.append(head, used);
    out.append(payload);
  }

  struct DrainOp {
    GatheringStream& s;
    bool started = false;
    template <class Self>
    void operator()(Self& self, beast::error_code = {}) {
      if (s.drained()) {
        if (started) return self.complete({});
        started = true;
        return asio::post(s.get_executor(), std::move(self));
      }
      started = true;
      s.drained_.async_wait(std::move(self));
    }
  };

  void flush() {
    if (held_ || flushing_ || failed_ || pending_.empty()) return;
    flushing_ = true;
    sending_.clear();
    sending_.swap(pending_);
    sending_loose_ = std::exchange(pending_loose_, 0);
    // Each send asks for all that is left (Asio's own rule asks for 64 KiB
    // at most), so a gathered batch goes out in one send: a 64 KiB
    // message's frame tail is not a second, tiny one that the peer wakes
    // for once more.
    auto rest = [size = sending_.size()](const beast::error_code& ec, std::size_t sent) -> std::size_t {
      return ec ? 0 : size - sent;
    };
    asio::async_write(inner_, asio::buffer(sending_), rest,
                      [this, keep = owner_.lock()](beast::error_code ec, std::size_t) {
                        flushing_ = false;
                        std::size_t freed = std::exchange(sending_loose_, 0);
                        if (ec) {
                          failed_ = ec;
                          pending_.clear();
                          freed += std::exchange(pending_loose_, 0);
                        }
                        if (sending_.capacity() > kKeptWriteBuffer) std::string().swap(sending_);
                        if (pending_.empty() && pending_.capacity() > kKeptWriteBuffer) std::string().swap(pending_);
                        if (freed > 0 && loose_freed_) loose_freed_(freed);
                        flush();
                        if (drained()) drained_.cancel();
                      });
  }

  beast::tcp_stream inner_;
  asio::steady_timer drained_;
  std::weak_ptr<void> owner_;
  std::string pending_;  // appended, not yet being written
  std::string sending_;  // being written
  std::size_t pending_loose_ = 0;  // bytes of pending_ written outside a hold
  std::size_t sending_loose_ = 0;  // bytes of sending_ written outside a hold
  std::function<void(std::size_t)> loose_queued_, loose_freed_;
  bool held_ = false;
  bool flushing_ = false;
  beast::error_code failed_;
};

// A WebSocket's closing handshake ends with the socket's: what is still
// gathered goes out first.
struct GatheringTeardownOp {
  GatheringStream& s;
  beast::role_type role;
  int step = 0;
  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    if (step == 0) {
      step = 1;
      return s.async_drain(std::move(self));
    }
    if (step == 1) {
      step = 2;
      using beast::websocket::async_teardown;
      return async_teardown(role, s.next_layer(), std::move(self));
    }
    self.complete(ec);
  }
};

template <class Handler>
void async_teardown(beast::role_type role, GatheringStream& stream, Handler&& handler) {
  asio::async_compose<Handler, void(beast::error_code)>(GatheringTeardownOp{stream, role}, handler, stream);
}

[[maybe_unused]] void teardown(beast::role_type role, GatheringStream& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

using WsStream = websocket::stream<GatheringStream>;

// Bytes a wake-up of the writer gathers before it sends them.
constexpr std::size_t kGatherBytes = 256u << 10;

// Outgoing messages wait in a queue behind a lock, so a run's thread hands
// a frame to a hundred screens without a hop onto each socket's strand;
// the writer, woken once for whatever has queued since it last looked,
// frames them all into one socket write.
class BeastWebSocket final : public WebSocketConnection, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(beast::tcp_stream stream, std::shared_ptr<ScreenOutputCap> cap)
      : ws_(std::move(stream)), wake_(ws_.get_executor()), room_made_(ws_.get_executor()), cap_(std::move(cap)) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  WsStream& stream() { return ws_; }

  // From the handshake on, the frames Beast writes itself count as this
  // socket's queued output (the layer calls these on the strand; a Beast
  // operation may outlive the socket, so they hold it weakly).
  void count_control_frames() {
    std::weak_ptr<BeastWebSocket> weak = weak_from_this();
    ws_.next_layer().set_loose_counters(
        [weak](std::size_t n) {
          if (auto self = weak.lock()) self->control_queued(n);
        },
        [weak](std::size_t n) {
          if (auto self = weak.lock()) self->control_freed(n);
        });
  }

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

  // Its place among the idle connections (none without a list), taken
  // over from the connection: while a read waits for the peer's next
  // message, shedding may close it.
  void join_idle(std::shared_ptr<IdleMembership> idle) {
    idle_ = std::move(idle);
    if (!idle_) return;
    idle_->hand_over([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->shed();
    });
  }

  void send_text(std::string message) override { queue(Outgoing{make_shared_text(std::move(message)), false, 0}); }
  void send_shared(SharedText message) override {
    if (message) queue(Outgoing{std::move(message), false, 0});
  }
  void send_binary(std::string bytes) override {
    queue(Outgoing{make_shared_text(std::move(bytes)), false, 0, true});
  }

  void close(std::uint16_t code, std::string reason) override {
    reason = std::string(cut_utf8_bytes(reason, 120));
    queue(Outgoing{make_shared_text(std::move(reason)), true, code});
  }

  Task<std::optional<std::string>> receive() override {
    auto got = co_await receive_message();
    if (!got) co_return std::nullopt;
    co_return std::move(got->data);
  }

  Task<std::optional<SocketIncoming>> receive_message() override {
    if (!open_) co_return std::nullopt;
    // Read straight into the text handed on: the message is held once.
    beast::error_code ec;
    std::string data;
    {
      PeerWait waiting(idle_);
      data = co_await remote_kit::read_whole_message(ws_, ec);
    }
    if (ec) {
      read_ended(ec);
      co_return std::nullopt;
    }
    co_return SocketIncoming{std::move(data), !ws_.got_text()};
  }

  // Beast reads a frame's payload straight into the span, unmasked in
  // place, as much as has come.
  Task<std::optional<SocketPiece>> receive_some(std::span<char> into) override {
    if (!open_ || into.empty()) co_return std::nullopt;
    beast::error_code ec;
    std::size_t n = 0;
    {
      PeerWait waiting(idle_);
      n = co_await ws_.async_read_some(asio::buffer(into.data(), into.size()), with_ec(ec));
    }
    if (ec) {
      read_ended(ec);
      co_return std::nullopt;
    }
    co_return SocketPiece{n, !ws_.got_text(), ws_.is_message_done()};
  }

  Task<void> room(std::size_t limit) override {
    while (open_ && queued_ > limit) co_await room_made_.wait();
  }

  bool is_open() const override { return open_; }
  std::size_t queued_bytes() const override { return queued_; }
  std::optional<SocketClose> peer_close() const override {
    std::lock_guard lock(mu_);
    return peer_close_;
  }

  // Drains the queue until the socket closes: each wake-up takes all that
  // is queued and writes it in one socket write (kGatherBytes at a time; a
  // message in frames of kWritePiece, so a screen that reads slowly is
  // seen to make progress within a large one). A message's bytes stay
  // counted until it is written. Runs on the socket's strand.
  Task<void> write_loop() {
    auto self = shared_from_this();
    std::vector<Outgoing> batch;
    while (open_) {
      batch.clear();
      {
        std::lock_guard lock(mu_);
        batch.swap(out_);
        writer_waits_ = batch.empty();
        wake_posted_ = false;
      }
      if (batch.empty()) {
        beast::error_code ec;
        co_await wake_.async_wait(with_ec(ec));
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
        continue;
      }
      co_await write_batch(batch);
    }
    hard_close();
    // Closed: its descriptor no longer counts for its client.
    idle_.reset();
    // Whatever was unsent (and the message cut off) is freed by now.
    batch.clear();
    if (cap_) cap_->leave(ticket_);
    else if (dropped_ >= kTrimAfterDropBytes) trim_heap_soon();
  }

  // The handler has ended: close normally unless it closed already, then
  // let the writer finish.
  void finish() {
    {
      std::lock_guard lock(mu_);
      if (open_ && !closing_) {
        closing_ = true;
        out_.push_back(Outgoing{make_shared_text(""), true, 1000});
      }
    }
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

 private:
  // A read's wait for the peer's next message, among the idle connections;
  // the membership is kept for as long as the wait lasts.
  struct PeerWait {
    std::shared_ptr<IdleMembership> idle;
    std::optional<IdleMembership::Wait> wait;
    explicit PeerWait(std::shared_ptr<IdleMembership> m) : idle(std::move(m)) {
      if (idle) wait.emplace(*idle);
    }
  };

  // Shed for a newcomer while it waits for its peer: a close frame (1013,
  // the sentence) as far as the socket takes it at once, then the socket
  // ends. On the strand.
  void shed() {
    if (!open_) return;
    log_once("socket-shed", "out of descriptors: closed an idle socket of the client holding the most");
    std::string payload{static_cast<char>(kShedCode >> 8), static_cast<char>(kShedCode & 0xff)};
    payload += kShedSentence;
    ws_.next_layer().write_last_frame(0x8, payload);
    hard_close();
  }

  struct Outgoing {
    SharedText text;
    bool is_close;
    std::uint16_t code;
    bool binary = false;
  };

  Task<void> write_batch(std::vector<Outgoing>& batch) {
    GatheringStream& layer = ws_.next_layer();
    std::size_t done = 0;      // bytes of whole messages gathered since the last write
    std::size_t at_end = 0;    // messages of the batch handled
    layer.hold();
    for (; at_end < batch.size() && open_; ++at_end) {
      Outgoing& next = batch[at_end];
      if (next.is_close) {
        co_await write_gathered(done);
        websocket::close_reason why;
        why.code = next.code;
        why.reason = *next.text;
        beast::error_code ec;
        co_await ws_.async_close(why, with_ec(ec));
        open_ = false;
        room_made_.ring();
        break;
      }
      std::string_view text = *next.text;
      std::size_t at = 0;
      do {
        std::size_t n = std::min(kWritePiece, text.size() - at);
        bool last = at + n == text.size();
        layer.append_frame(at > 0, last, text.substr(at, n), next.binary);
        at += n;
        if (last) done += text.size();
        if (layer.pending_bytes() >= kGatherBytes) {
          co_await write_gathered(done);
          if (!open_) break;
          layer.hold();
        }
      } while (at < text.size());
    }
    co_await write_gathered(done);
    for (std::size_t i = at_end; i < batch.size(); ++i) dropped_ += batch[i].text->size();
  }

  // Sends what is gathered and waits for it; `done` bytes of whole
  // messages are then no longer held.
  Task<void> write_gathered(std::size_t& done) {
    GatheringStream& layer = ws_.next_layer();
    layer.release();
    beast::error_code ec;
    co_await layer.async_drain(with_ec(ec));
    if (layer.failure()) {
      open_ = false;
      dropped_ += done;
    } else {
      // (A hard close meanwhile has zeroed the count.)
      if (open_) queued_ -= std::min<std::size_t>(queued_, done);
      if (cap_) cap_->wrote(ticket_, done);
      // A socket whose peer is being written to is in use.
      if (done > 0 && idle_) idle_->renew();
    }
    done = 0;
    room_made_.ring();
  }

  // Frames Beast wrote itself (pongs above all) count as queued output
  // until written: past the socket's limit it is closed, and they count
  // against every screen's cap. On the strand.
  // A read ended the socket: the peer's close, if it sent one, is kept.
  void read_ended(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      std::lock_guard lock(mu_);
      peer_close_ = SocketClose{static_cast<std::uint16_t>(ws_.reason().code), std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
    }
    open_ = false;
    wake_.cancel();
    room_made_.ring();
  }

  void control_queued(std::size_t n) {
    if ((queued_ += n) > kSocketQueuedOutLimit) return close_stalled();
    if (cap_) cap_->queued(ticket_, n);
  }
  void control_freed(std::size_t n) {
    queued_ -= std::min<std::size_t>(queued_, n);
    if (cap_) cap_->wrote(ticket_, n);
  }

  void queue(Outgoing item) {
    bool wake = false;
    bool over = false;
    std::size_t size = 0;
    {
      std::lock_guard lock(mu_);
      if (!open_ || closing_) return;
      if (item.is_close) {
        closing_ = true;
      } else {
        size = item.text->size();
        queued_ += size;
        over = queued_ > kSocketQueuedOutLimit;
      }
      out_.push_back(std::move(item));
      wake = writer_waits_ && !wake_posted_;
      if (wake) wake_posted_ = true;
    }
    if (over) return close_stalled();
    // May close this socket or others (each on its own strand).
    if (cap_ && size > 0) cap_->queued(ticket_, size);
    // Within a burst (common/deferred_wakes.hpp) the writer is woken at its
    // end, with the burst's messages queued.
    if (wake) {
      wake_soon([self = shared_from_this()] {
        asio::dispatch(self->ws_.get_executor(), [self] { self->wake_.cancel(); });
      });
    }
  }

  // Past the socket's own limit: closed soon after, on the strand (never
  // inside the layer's write that counted the bytes).
  void close_stalled() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->open_) return;
      log_line("a screen stopped reading its socket: closed it");
      self->hard_close();
    });
  }

  // Ends the socket at once, dropping what is queued; the writer then
  // ends (a write under way fails). On the strand.
  void hard_close() {
    open_ = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& item : out_) dropped_ += item.text->size();
      out_.clear();
      queued_ = 0;
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    wake_.cancel();
    room_made_.ring();
  }

  WsStream ws_;
  asio::steady_timer wake_;  // on the strand only
  Doorbell room_made_;       // rung as the queue is written, and at the end
  std::shared_ptr<ScreenOutputCap> cap_;  // may be null
  std::shared_ptr<IdleMembership> idle_;  // on the strand; may be null
  std::uint64_t ticket_ = 0;
  mutable std::mutex mu_;
  std::vector<Outgoing> out_;  // behind mu_
  std::optional<SocketClose> peer_close_;  // behind mu_
  bool closing_ = false;       // behind mu_: a close is queued
  bool writer_waits_ = false;  // behind mu_: the writer found nothing and waits
  bool wake_posted_ = false;   // behind mu_: a wake-up is on its way
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> open_{true};
  std::size_t dropped_ = 0;  // on the strand, and behind mu_ in hard_close: bytes never sent
};

Task<void> serve_socket(beast::tcp_stream stream, http::request<http::string_body> request, SocketUpgrade upgrade,
                        std::shared_ptr<ScreenOutputCap> cap, std::shared_ptr<IdleMembership> idle) {
  auto socket = std::make_shared<BeastWebSocket>(std::move(stream), std::move(cap));
  socket->join_idle(std::move(idle));
  WsStream& ws = socket->stream();
  // From the handshake's answer on, a write still going out keeps the
  // socket alive, also when the handshake then fails and this task ends.
  ws.next_layer().set_owner(socket);
  socket->count_control_frames();
  beast::get_lowest_layer(ws).expires_never();
  // A message goes out in as few writes as it has frames; a small one held
  // back for the last one's acknowledgement waits out the peer's delayed
  // acknowledgement (40 ms) while the peer waits for it.
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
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

// What a connection's answers go out through: its socket, its deadline and
// the room an answer's head is written in, kept from one answer to the
// next.
struct AnswerWire {
  tcp::socket& socket;
  ConnectionDeadline& deadline;
  std::string& head;
};

// A head room that grew past this is let go once written.
constexpr std::size_t kKeptHeadRoom = 16u << 10;

template <class Body>
void fill_response(http::response<Body>& res, const HttpAnswer& answer, unsigned version, bool keep_alive) {
  res.version(version);
  res.result(answer.status);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
}

// The head alone, then the body as its pieces come, each written before
// the next is asked for. A body of unknown length goes chunked, or to an
// HTTP/1.0 reader until the connection closes (`keep_alive` turns false).
// A piece that cannot be made ends the answer short.
Task<bool> write_pieces(AnswerWire& wire, HttpAnswer& answer, const IncomingRequest& req, bool& keep_alive) {
  AnswerPieces& pieces = *answer.pieces;
  const std::optional<std::uint64_t> length = pieces.length();
  const bool chunked = !length && req.version >= 11;
  if (!length && !chunked) keep_alive = false;
  http::response<http::empty_body> res;
  fill_response(res, answer, req.version, keep_alive);
  if (length) res.content_length(*length);
  if (chunked) res.chunked(true);
  beast::error_code ec;
  http::response_serializer<http::empty_body> head(res);
  co_await http::async_write_header(wire.socket, head, with_ec(ec));
  if (ec) co_return false;
  std::string piece;
  std::uint64_t sent = 0;
  for (;;) {
    // The writes are bounded, not the making of the next piece.
    wire.deadline.expires_never();
    Status made = co_await pieces.next(piece);
    if (!made) {
      log_once("answer_pieces", "an answer was cut short: " + made.error().message);
      co_return false;
    }
    if (piece.empty()) break;
    sent += piece.size();
    // Never past the length the head gave: the reader would read the rest
    // as the next answer.
    if (length && sent > *length) co_return false;
    wire.deadline.expires_after(kWriteTimeout);
    if (chunked) co_await asio::async_write(wire.socket, http::make_chunk(asio::buffer(piece)), with_ec(ec));
    else co_await asio::async_write(wire.socket, asio::buffer(piece), with_ec(ec));
    if (ec) co_return false;
  }
  if (length) co_return sent == *length;
  if (chunked) {
    wire.deadline.expires_after(kWriteTimeout);
    co_await asio::async_write(wire.socket, http::make_chunk_last(), with_ec(ec));
  }
  co_return !ec;
}

// The head, then the held body in pieces, each taken a sign to the cap
// that the reader still reads.
Task<bool> write_large(AnswerWire& wire, HttpAnswer& answer, const IncomingRequest& req, bool keep_alive,
                       ScreenOutputCap* cap) {
  const std::string& body = answer.body;
  HeldAnswer held(cap, wire.socket, body.size());
  http::response<http::empty_body> res;
  fill_response(res, answer, req.version, keep_alive);
  res.content_length(body.size());
  beast::error_code ec;
  co_await http::async_write(wire.socket, res, with_ec(ec));
  for (std::size_t at = 0; !ec && at < body.size(); at += kAnswerPieceBytes) {
    wire.deadline.expires_after(kWriteTimeout);
    const std::size_t n = std::min(kAnswerPieceBytes, body.size() - at);
    co_await asio::async_write(wire.socket, asio::buffer(body.data() + at, n), with_ec(ec));
    held.progressed();
  }
  if (answer.after_written) answer.after_written(std::move(answer.body));
  co_return !ec;
}

// What an answer held whole that could never fit in the readers' cap is
// answered with: 507, the sentence naming both sizes.
HttpAnswer larger_than_the_cap(std::size_t bytes, std::size_t limit) {
  auto mib = [](std::size_t n) { return (n + (1u << 20) - 1) >> 20; };
  return send_json_error(507, "too_large",
                         fmt::format("That answer ({} MiB) is more than the {} MiB this host holds for all its readers "
                                     "at once (PELORCAST_SCREEN_OUTPUT_MB).",
                                     mib(bytes), limit >> 20));
}

// False when the connection cannot go on; `keep_alive` turns false when the
// answer's end is the connection's. Its writes are bounded by the write
// timeout; once it is done, no deadline is set.
Task<bool> write_answer(AnswerWire& wire, HttpAnswer answer, const IncomingRequest& req, bool& keep_alive,
                        ScreenOutputCap* cap = nullptr) {
  beast::error_code ec;
  wire.deadline.expires_after(kWriteTimeout);
  if (req.method == "HEAD") {
    http::response<http::empty_body> res;
    fill_response(res, answer, req.version, keep_alive);
    if (!answer.pieces) res.content_length(answer.body.size());
    else if (auto length = answer.pieces->length()) res.content_length(*length);
    co_await http::async_write(wire.socket, res, with_ec(ec));
  } else if (answer.pieces) {
    const bool written = co_await write_pieces(wire, answer, req, keep_alive);
    wire.deadline.expires_never();
    co_return written;
  } else if (answer.body.size() > kSmallAnswer && cap != nullptr && answer.body.size() > cap->limit()) {
    // It would close its own reader as it began: refused before any of it
    // is counted or sent, its text let go first.
    HttpAnswer refusal = larger_than_the_cap(answer.body.size(), cap->limit());
    if (answer.after_written) answer.after_written(std::move(answer.body));
    answer = HttpAnswer{};
    co_return co_await write_answer(wire, std::move(refusal), req, keep_alive);
  } else if (answer.body.size() > kSmallAnswer) {
    const bool written = co_await write_large(wire, answer, req, keep_alive, cap);
    wire.deadline.expires_never();
    co_return written;
  } else {
    // The head written out as the serializer writes it, then one write of
    // it and the body: two buffers for the socket. What the socket has
    // room for goes at once, without a wait (the socket is non-blocking);
    // the rest, if any, as it takes it.
    write_answer_head(wire.head, answer, req.version, keep_alive, answer.body.size());
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire.head), asio::buffer(answer.body)};
    const std::size_t sent = wire.socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (!ec && sent < wire.head.size() + answer.body.size()) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
      rest.consume(sent);
      co_await asio::async_write(wire.socket, rest, with_ec(ec));
    }
    if (wire.head.capacity() > kKeptHeadRoom) std::string().swap(wire.head);
    if (answer.after_written) answer.after_written(std::move(answer.body));
    // As the serializer ends an answer that closes its connection.
    if (!ec && !keep_alive) ec = http::error::end_of_stream;
  }
  wire.deadline.expires_never();
  co_return !ec;
}

Task<void> refuse_unparsed(AnswerWire& wire, const beast::error_code& why) {
  HttpAnswer a = why == http::error::header_limit ? head_too_large_answer() : send_json_error(400, "bad_request");
  IncomingRequest r;
  bool keep_alive = false;
  co_await write_answer(wire, std::move(a), r, keep_alive);
}

bool is_quiet_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == http::error::partial_message;
}

// Reads until the parser has a whole request head, as Beast's read of a
// header does: what `buffer` holds is parsed first, then the socket is
// read (up to 64 KiB at a time) for as long as the parser needs more; a
// read that emptied the socket makes the next one (the next request's,
// after the answer) wait for the socket's readiness instead of asking the
// kernel first and hearing that nothing has come. Sets
// `ec` to the parser's error, the read's, or end_of_stream for a peer
// that closed before a byte of the head; gives the bytes the head took.
Task<std::size_t> read_head(tcp::socket& socket, beast::flat_buffer& buffer, RequestReader& parser,
                            beast::error_code& ec) {
  ec = {};
  std::size_t head_bytes = 0;
  while (!parser.is_header_done()) {
    bool parse = buffer.size() != 0;
    for (;;) {
      if (parse) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        head_bytes += used;
        if (ec != http::error::need_more) break;
        ec = {};
      }
      parse = true;
      const std::size_t size = beast::read_size(buffer, 65536);
      if (size == 0) {
        ec = http::error::buffer_overflow;
        co_return head_bytes;
      }
      const std::size_t n = co_await async_read_some_drained(socket, buffer.prepare(size), with_ec(ec));
      buffer.commit(n);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) {
          ec = http::error::end_of_stream;
          co_return head_bytes;
        }
        // A head cut short by the peer's close.
        ec = {};
        parser.put_eof(ec);
        break;
      }
      if (ec) co_return head_bytes;
    }
    if (ec) co_return head_bytes;
  }
  co_return head_bytes;
}

Task<void> serve_requests(tcp::socket& socket, std::shared_ptr<HostView> host, std::string peer,
                          std::shared_ptr<IdleConnections> idle, std::shared_ptr<ScreenOutputCap> output) {
  beast::flat_buffer buffer;
  std::string head_room;
  ConnectionDeadline deadline(socket);
  AnswerWire wire{socket, deadline, head_room};
  // A small answer is written at once where the socket has room for it.
  beast::error_code set_ec;
  socket.non_blocking(true, set_ec);
  // The reads of request heads learn when they emptied the socket.
  note_drained_reads(socket);
  // Each request's head is read over the last one's.
  IncomingRequest request;
  bool trusted = false;
  int untrusted_requests = 0;
  auto idle_member = std::make_shared<IdleMembership>(std::move(idle), peer, socket);
  while (true) {
    RequestReader parser(request);
    parser.header_limit(kRequestHeadLimit);
    parser.body_limit(boost::none);  // the front door sets the limit per path
    deadline.expires_after(trusted ? kIdleTimeout : kUntrustedHeadTimeout);
    beast::error_code ec;
    std::size_t head_bytes = 0;
    {
      IdleMembership::Wait waiting(*idle_member);
      head_bytes = co_await read_head(socket, buffer, parser, ec);
    }
    deadline.expires_never();
    if (ec) {
      if (!is_quiet_end(ec)) co_await refuse_unparsed(wire, ec);
      co_return;
    }
    if (has_unknown_transfer_coding(request)) {
      bool keep_alive = false;
      co_await write_answer(wire,
                            send_json_error(501, "not_implemented",
                                            "The request's body comes in a transfer coding this host does not know."),
                            request, keep_alive);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    SocketBody body(socket, deadline, buffer, parser, *idle_member, head_bytes);
    bool carried_token = false;
    // A request answered without waiting (the host summary, a guard's
    // refusal) makes no task of its own.
    FrontDoorStart start = start_request(*host, peer, request, body, &carried_token);
    if (auto* road = std::get_if<Task<FrontDoorOutcome>>(&start)) {
      Task<FrontDoorOutcome> waiting = std::move(*road);
      start = co_await std::move(waiting);
    }
    FrontDoorOutcome& outcome = std::get<FrontDoorOutcome>(start);
    if (carried_token) trusted = true;
    else ++untrusted_requests;
    if (auto* upgrade = std::get_if<SocketUpgrade>(&outcome)) {
      deadline.release();
      // Blocking again for the WebSocket, as it was made.
      socket.non_blocking(false, set_ec);
      co_await serve_socket(beast::tcp_stream(std::move(socket)), upgrade_request(request), std::move(*upgrade),
                            std::move(output), std::move(idle_member));
      co_return;
    }
    // Once the host stops, the connection ends after this answer, and the
    // answer says so. One that went out kept alive before the stop keeps
    // it open as it said: the request the peer sends next on it is
    // answered (the stop's refusal), where a close would leave it none.
    bool keep_alive = parser.keep_alive() && body.consumed() && (trusted || untrusted_requests < kUntrustedRequests) &&
                      !host->stop_requested();
    HttpAnswer& answer = std::get<HttpAnswer>(outcome);
    if (body.head_too_large()) answer = head_too_large_answer();
    if (!co_await write_answer(wire, std::move(answer), request, keep_alive, output.get())) co_return;
    if (!keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace

IdleConnections::Member* IdleConnections::join(std::string client, std::function<void()> close) {
  std::uint64_t ticket = next_.fetch_add(1, std::memory_order_relaxed) + 1;
  Shard& shard = shards_[ticket % kShards];
  std::lock_guard lock(shard.mu);
  Member& m = shard.members[ticket];
  m.ticket = ticket;
  m.client = std::move(client);
  m.close = std::move(close);
  return &m;
}

void IdleConnections::leave(Member* member) {
  Shard& shard = shards_[member->ticket % kShards];
  std::lock_guard lock(shard.mu);
  shard.members.erase(member->ticket);
}

namespace {

std::int64_t wait_mark_now() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Never 0, which means "not waiting".
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

void IdleConnections::begin_wait(Member* member) { member->since.store(wait_mark_now(), std::memory_order_relaxed); }

void IdleConnections::renew_wait(Member* member) {
  std::int64_t since = member->since.load(std::memory_order_relaxed);
  // A wait that shedding took (0) stays taken.
  while (since != 0 && !member->since.compare_exchange_weak(since, wait_mark_now(), std::memory_order_relaxed)) {
  }
}

bool IdleConnections::shed_one() {
  // Each client's members counted, with its earliest wait; that wait of
  // the client with the most members is taken (its mark cleared, so the
  // next shedding picks another) unless it ended meanwhile: then look
  // again.
  struct Client {
    std::size_t members = 0;
    std::int64_t oldest = 0;
    std::uint64_t ticket = 0;
  };
  for (;;) {
    std::unordered_map<std::string, Client> clients;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      for (auto& [t, m] : shard.members) {
        Client& c = clients[m.client];
        ++c.members;
        std::int64_t since = m.since.load(std::memory_order_relaxed);
        if (since == 0 || (c.oldest != 0 && since >= c.oldest)) continue;
        c.oldest = since;
        c.ticket = t;
      }
    }
    const Client* chosen = nullptr;
    for (const auto& [name, c] : clients) {
      if (c.oldest == 0) continue;
      if (chosen == nullptr || c.members > chosen->members ||
          (c.members == chosen->members && c.oldest < chosen->oldest))
        chosen = &c;
    }
    if (chosen == nullptr) return false;
    std::int64_t oldest = chosen->oldest;
    std::function<void()> close;
    {
      Shard& shard = shards_[chosen->ticket % kShards];
      std::lock_guard lock(shard.mu);
      auto it = shard.members.find(chosen->ticket);
      if (it == shard.members.end() || !it->second.since.compare_exchange_strong(oldest, 0)) continue;
      close = it->second.close;
    }
    // The close sees for itself whether the connection still waits.
    close();
    return true;
  }
}

Task<void> serve_http_connection(tcp::socket socket, std::shared_ptr<HostView> host,
                                 std::shared_ptr<IdleConnections> idle, std::shared_ptr<ScreenOutputCap> output,
                                 bool own_thread) {
  try {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    if (own_thread) {
      co_await serve_requests(socket, std::move(host), std::move(peer), std::move(idle), std::move(output));
      co_return;
    }
    // A strand of its own, so a socket's reader and writer never run at once.
    auto strand = asio::make_strand(socket.get_executor());
    auto protocol = remote.protocol();
    tcp::socket on_strand(strand, ec ? tcp::v4() : protocol, socket.release());
    co_await asio::co_spawn(strand, serve_requests(on_strand, std::move(host), std::move(peer), std::move(idle), std::move(output)), asio::use_awaitable);
  } catch (const std::exception& e) {
    log_once("http_connection", std::string("a connection failed: ") + e.what());
  }
}

RequestReading read_request_bytes(std::string_view bytes) {
  RequestReading out;
  IncomingRequest head;
  RequestReader parser(head);
  parser.header_limit(kRequestHeadLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code ec;
  std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) {
    out.head_error = ec ? ec.message() : "the head is incomplete";
    return out;
  }
  out.head = head;
  std::string_view target = out.head->target;
  const std::size_t limit = body_limit_for_path(target.substr(0, target.find('?')));
  if (auto declared = parser.content_length(); declared && *declared > limit) {
    out.body_error = "too_large";
    return out;
  }
  parser.body_limit(limit);
  parser.eager(true);
  const std::size_t head_bytes = used;
  while (!parser.is_done() && used < bytes.size()) {
    // At most the head's limit of bytes not yet parsed, as a connection
    // holds them.
    const std::size_t window = std::min(bytes.size() - used, kRequestHeadLimit);
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, window), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n > 0) continue;
      if (window == kRequestHeadLimit && used < bytes.size()) {
        out.body_error = "head_too_large";
        return out;
      }
      break;
    }
    if (ec || n == 0) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (!ec && head_bytes + parser.trailer_bytes() > kRequestHeadLimit) {
    out.body_error = "head_too_large";
    return out;
  }
  if (ec) {
    out.body_error = ec == http::error::body_limit ? "too_large" : ec.message();
    return out;
  }
  out.body = std::move(parser.body());
  auto text = body_text(*out.body);
  if (!text) return out;
  out.text = std::move(*text);
  if (auto json = parse_json_body(*out.text)) out.json = std::move(*json);
  return out;
}

}  // namespace ax
