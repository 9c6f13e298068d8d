#include "server/websocket_adapter.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async_signal.hpp"
#include "common/deferred_wakes.hpp"
#include "common/heap_trim.hpp"
#include "common/json_budget.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "remote_kit/whole_message.hpp"
#include "server/arriving_text.hpp"
#include "server/connection_ends.hpp"
#include "server/gathering_stream.hpp"
#include "server/screen_output.hpp"
#include "server/websocket.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A message goes out in frames of at most this size, so the output cap sees
// a screen that reads slowly make progress within a large message.
constexpr std::size_t kWritePiece = 64u << 10;
// How long a message waits for room on disk when the host's rooms for what
// is still coming in are full, as long as its peer may be silent.
constexpr std::chrono::milliseconds kArrivalWait{300000};
auto with_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The head a WebSocket's handshake reads, as the request came.
http::request<http::string_body> upgrade_request(const IncomingRequest& request) {
  http::request<http::string_body> r;
  r.method_string(request.method);
  r.target(request.target);
  r.version(request.version);
  for (const auto& [name, value] : request.headers) r.insert(name, value);
  return r;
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
  // Bytes that come are the peer's life (a wait counts from them), and a
  // pong its answer: the socket is then shed last.
  void join_idle(std::shared_ptr<IdleMembership> idle) {
    idle_ = std::move(idle);
    if (!idle_) return;
    idle_->hand_over([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->shed();
    });
    // Held weakly: the place is given up once the socket has closed.
    std::weak_ptr<IdleMembership> place = idle_;
    ws_.next_layer().set_read_note([place] {
      if (auto idle = place.lock()) idle->renew(true);
    });
    ws_.control_callback([place](websocket::frame_type kind, beast::string_view) {
      if (auto idle = place.lock(); idle && kind == websocket::frame_type::pong) idle->answered();
    });
  }

  // Asks the peer for a pong once, as soon as the socket is open: one that
  // answers is a screen that is there.
  void ping_peer() { queue(Outgoing{make_shared_text(""), false, 0, false, true}); }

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

  // Read straight into the text handed on, the message held once, within
  // the host's room for what is still coming in (arriving_text.hpp); one
  // refused for room closes the socket 1013 with the sentence.
  Task<std::optional<SocketIncoming>> receive_message() override {
    if (!open_) co_return std::nullopt;
    beast::error_code ec;
    ArrivingText data("a socket's message");
    Status kept;
    do {
      std::span<char> into = data.prepare(next_read_size(data.size()));
      std::size_t n = 0;
      {
        PeerWait waiting(idle_);
        n = co_await ws_.async_read_some(asio::buffer(into.data(), into.size()), with_ec(ec));
      }
      data.commit(n);
      if (!ec && data.unsettled()) kept = co_await data.settle(kArrivalWait);
    } while (kept && !ec && !ws_.is_message_done());
    Result<std::string> whole = std::unexpected(Error{});
    if (kept && !ec) whole = co_await data.take(kArrivalWait);
    if (ec) {
      read_ended(ec);
      co_return std::nullopt;
    }
    if (!kept || !whole) {
      refused_for_room(kept ? whole.error() : kept.error());
      co_return std::nullopt;
    }
    co_return SocketIncoming{std::move(*whole), !ws_.got_text()};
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
      if (idle) wait.emplace(*idle, IdleMembership::For::message);
    }
  };

  // From the first frame's head on, each read is sized to what is left of
  // the frame (Beast's hint, never past the message limit it checks on
  // each head), and what is read grows with what came, never to what a
  // head declares: a peer that declares a 16 MiB frame and sends it a byte
  // at a time holds a few KiB. The first read of a message takes at most
  // kFirstReadBytes, so a small one keeps no room it does not use.
  std::size_t next_read_size(std::size_t came) {
    using remote_kit::kFirstReadBytes, remote_kit::kWholeMessageStep;
    return std::min(ws_.read_size_hint(kWholeMessageStep),
                    came == 0 ? kFirstReadBytes : std::max(kWholeMessageStep, came / 2));
  }

  // A message that got no room: the socket ends as one a message too
  // large to read ends, in its peer's terms. On the strand.
  void refused_for_room(const Error& why) {
    const RefusalClose close = close_for_refusal(why);
    log_once("socket-message-room", "a socket's message got no room while it came: closed the socket");
    close_at_once(close.code, close.reason);
  }

  // A close frame as far as the socket takes it at once, then the socket
  // ends. On the strand.
  void close_at_once(std::uint16_t code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload += cut_utf8_bytes(reason, 120);
    ws_.next_layer().write_last_frame(0x8, payload);
    hard_close();
  }

  // Shed for a newcomer while it waits for its peer: a close frame (1013,
  // the sentence) as far as the socket takes it at once, then the socket
  // ends. On the strand.
  void shed() {
    if (!open_) return;
    log_once("socket-shed", "out of descriptors: closed an idle socket for a newcomer");
    close_at_once(kShedCode, kShedSentence);
  }

  struct Outgoing {
    SharedText text;
    bool is_close;
    std::uint16_t code;
    bool binary = false;
    bool is_ping = false;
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
      if (next.is_ping) {
        layer.append_ping();
        continue;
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
      if (done > 0 && idle_) idle_->renew(false);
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

}  // namespace

Task<void> serve_websocket(tcp::socket stream, const IncomingRequest& incoming, SocketUpgrade upgrade,
                           std::shared_ptr<ScreenOutputCap> cap, std::shared_ptr<IdleMembership> idle) {
  const http::request<http::string_body> request = upgrade_request(incoming);
  auto socket = std::make_shared<BeastWebSocket>(beast::tcp_stream(std::move(stream)), std::move(cap));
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
  socket->ping_peer();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, socket->write_loop(), asio::detached);
  try {
    co_await (*upgrade.handler)(socket, std::move(upgrade.captures));
  } catch (const std::exception& e) {
    log_error("a socket handler failed: {}", e.what());
  }
  socket->finish();
}

}  // namespace ax
