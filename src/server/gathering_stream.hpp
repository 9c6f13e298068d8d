// The layer under the front door's WebSockets that gathers a socket's
// frames into as few socket writes as it can (GatheringStream below), and
// the teardown Beast looks up for it.
//
// Thread safety: on the socket's strand only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ax {

// A write buffer that grew past this is let go once written, not kept for
// the socket's lifetime.
inline constexpr std::size_t kKeptWriteBuffer = 1u << 20;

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
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit GatheringStream(boost::beast::tcp_stream stream) : inner_(std::move(stream)), drained_(inner_.get_executor()) {
    drained_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return inner_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return inner_; }

  // What a flush's handler keeps alive (the socket that owns this layer).
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Told the bytes of frames written outside a hold as they are queued, and
  // as they leave (written, or dropped when the socket failed).
  void set_loose_counters(std::function<void(std::size_t)> queued, std::function<void(std::size_t)> freed) {
    loose_queued_ = std::move(queued);
    loose_freed_ = std::move(freed);
  }

  // Told of each read that brought bytes (frames of a message, a ping, a
  // pong), on the strand.
  void set_read_note(std::function<void()> note) { read_note_ = std::move(note); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers},
                                                                                          token, inner_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          boost::beast::error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            n = boost::asio::buffer_size(data);
            std::size_t at = pending_.size();
            pending_.resize(at + n);
            boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, n), data);
            if (!held_) {
              pending_loose_ += n;
              if (loose_queued_) loose_queued_(n);
            }
            flush();
          }
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), ec, n));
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
  // Appends a ping without payload, the same way.
  void append_ping() { put_frame(pending_, 0x9, true, {}); }
  std::size_t pending_bytes() const { return pending_.size(); }

  // The socket's last frame (its close), written at once as far as the
  // socket takes it without waiting; none while other bytes are on their
  // way, so it never lands inside another. The socket ends right after.
  void write_last_frame(unsigned opcode, std::string_view payload) {
    if (failed_ || !drained()) return;
    std::string frame;
    put_frame(frame, opcode, true, payload);
    boost::beast::error_code ec;
    inner_.socket().non_blocking(true, ec);
    if (!ec) inner_.socket().write_some(boost::asio::buffer(frame), ec);
  }

  void hold() { held_ = true; }
  void release() {
    held_ = false;
    flush();
  }
  bool drained() const { return failed_ || (!flushing_ && pending_.empty()); }
  boost::beast::error_code failure() const { return failed_; }

  // Completes once everything appended has been written (or the socket
  // failed); the failure is in failure().
  template <class Token>
  auto async_drain(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code)>(DrainOp{*this}, token, *this);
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

  template <class Buffers>
  struct ReadOp {
    GatheringStream& s;
    Buffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        return s.inner_.async_read_some(buffers, std::move(self));
      }
      if (n > 0 && s.read_note_) s.read_note_();
      self.complete(ec, n);
    }
  };

  struct DrainOp {
    GatheringStream& s;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::beast::error_code = {}) {
      if (s.drained()) {
        if (started) return self.complete({});
        started = true;
        return boost::asio::post(s.get_executor(), std::move(self));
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
    auto rest = [size = sending_.size()](const boost::beast::error_code& ec, std::size_t sent) -> std::size_t {
      return ec ? 0 : size - sent;
    };
    boost::asio::async_write(inner_, boost::asio::buffer(sending_), rest,
                      [this, keep = owner_.lock()](boost::beast::error_code ec, std::size_t) {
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

  boost::beast::tcp_stream inner_;
  boost::asio::steady_timer drained_;
  std::weak_ptr<void> owner_;
  std::string pending_;  // appended, not yet being written
  std::string sending_;  // being written
  std::size_t pending_loose_ = 0;  // bytes of pending_ written outside a hold
  std::size_t sending_loose_ = 0;  // bytes of sending_ written outside a hold
  std::function<void(std::size_t)> loose_queued_, loose_freed_;
  std::function<void()> read_note_;
  bool held_ = false;
  bool flushing_ = false;
  boost::beast::error_code failed_;
};

// A WebSocket's closing handshake ends with the socket's: what is still
// gathered goes out first.
struct GatheringTeardownOp {
  GatheringStream& s;
  boost::beast::role_type role;
  int step = 0;
  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}) {
    if (step == 0) {
      step = 1;
      return s.async_drain(std::move(self));
    }
    if (step == 1) {
      step = 2;
      using boost::beast::websocket::async_teardown;
      return async_teardown(role, s.next_layer(), std::move(self));
    }
    self.complete(ec);
  }
};

template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(GatheringTeardownOp{stream, role}, handler, stream);
}

[[maybe_unused]] inline void teardown(boost::beast::role_type role, GatheringStream& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace ax
