// Why a connection or socket of the front door ends, in one place: the
// timeouts of its waits (the one timer each connection has for them), and
// the idle ones closed when the process runs out of descriptors.
//
// A connection (http_connection.hpp) ends when:
// - its peer closes it, or a read or write fails;
// - a wait outlasts its timeout: a whole request head within
//   kUntrustedHeadTimeout until the connection has shown the access token,
//   then within kIdleTimeout between requests; the rest of a body within
//   kBodyTimeout once the front door reads it; each answer's writes within
//   kWriteTimeout (ConnectionDeadline closes the socket);
// - it has sent kUntrustedRequests requests without the token, or the host
//   stops: after that answer, which says "Connection: close";
// - its request cannot be read: answered 400, 431 (a head or trailer past
//   kRequestHeadLimit) or 501 (a transfer coding other than chunked alone)
//   first (request_reader.hpp);
// - a large answer's reader stops taking it while the readers together
//   hold more than the output cap (answer_writer.hpp, screen_output.hpp);
// - the process runs out of descriptors while it waits for a head or a
//   body: it may be shed (IdleConnections below), a body answered 503
//   "busy" with kShedBodySentence first;
// - its body got no room where what is still coming in waits
//   (arriving_text.hpp): answered 503 "busy" with the sentence first.
// A WebSocket it became (websocket_adapter.hpp) ends when either side
// closes it, its peer sends a message past kSocketMessageLimit (1009), its
// unsent output passes its own limit or it stalled longest past every
// screen's cap, its peer stops answering (Beast's keep-alive timeout), a
// message got no room while it came (1013 with the sentence), or, while
// it waits for its peer's next message, it is shed (1013 with
// kShedSentence).
//
// Thread safety: IdleConnections may be called from any thread; a
// ConnectionDeadline and an IdleMembership belong to their connection's
// strand.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace ax {

inline constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Until a connection has shown the access token: the time for a whole
// request head, and how many requests it may send.
inline constexpr auto kUntrustedHeadTimeout = std::chrono::seconds(10);
inline constexpr int kUntrustedRequests = 4;
inline constexpr auto kBodyTimeout = std::chrono::seconds(300);
inline constexpr auto kWriteTimeout = std::chrono::seconds(300);
// A wait whose body or message brought bytes within this is moving.
inline constexpr auto kStillMoving = std::chrono::seconds(2);
// An idle socket closed to give its descriptor to a newcomer.
inline constexpr std::uint16_t kShedCode = 1013;
inline constexpr std::string_view kShedSentence =
    "This computer ran short of connections and closed this idle one; open it again in a moment.";
// A request whose body stopped coming, answered 503 "busy" for the same.
inline constexpr std::string_view kShedBodySentence =
    "This computer ran short of connections and stopped reading this request, whose body had stopped coming; "
    "send it again in a moment.";

// The connections waiting for their next request head or for a body, and
// the WebSockets waiting for their peer's next message, each of a client
// (the peer's address). When the process runs out of descriptors the
// listener closes one of them instead of refusing newcomers. Every program
// on this computer is the same client (127.0.0.1), so what a member is
// counts before whose it is: first the quiet ones, then those moving the
// bytes of a body or message (some came within kStillMoving: such a
// member is not idle), and last the sockets whose peer has answered a ping
// (a screen that is there: the desktop app's, a browser's). Of the first
// kind that has any, the longest-waiting member of the client that holds
// the most members is shed; a wait counts from its start, or from the last
// bytes of its body or message that came (and, for a socket, from the last
// message it wrote its peer).
//
// A connection joins once for as long as it is served (and as the socket
// it becomes), and marks each wait; a wait takes no lock and allocates
// nothing.
//
// Thread safety: every call may come from any thread.
class IdleConnections {
 public:
  struct Member {
    std::uint64_t ticket = 0;
    std::string client;
    std::function<void()> close;
    // When its wait began or last saw bytes move (steady clock, ns); 0
    // while it does not wait.
    std::atomic<std::int64_t> since{0};
    // Bytes came during the wait under way.
    std::atomic<bool> moved{false};
    // Its peer has answered a ping: a screen that is there.
    std::atomic<bool> answers{false};
  };

  // A connection of `client` joins; `close` ends the wait it is in (called
  // from any thread, maybe after the wait ended or the member left: it
  // must check).
  Member* join(std::string client, std::function<void()> close);
  void leave(Member* member);
  // A wait begins; `moving` when it goes on from one whose bytes came.
  static void begin_wait(Member* member, bool moving = false);
  static void end_wait(Member* member) { member->since.store(0, std::memory_order_relaxed); }
  // A wait under way counts from now, and is moving when bytes `came`
  // for it; none when it ended or was taken for shedding meanwhile.
  static void renew_wait(Member* member, bool came);
  static void mark_answering(Member* member) { member->answers.store(true, std::memory_order_relaxed); }
  // Closes one waiting member, chosen as above; false when none waits.
  bool shed_one();

 private:
  // The members spread over shards by ticket, so connections on different
  // threads seldom take the same lock.
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::map<std::uint64_t, Member> members;
  };
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> next_{0};
};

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

  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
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
    explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    boost::asio::ip::tcp::socket* socket;
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point wakes = Clock::time_point::max();  // max: no wait under way
    std::uint64_t turn = 0;                                // the wait under way
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->wakes = at;
    const std::uint64_t turn = ++state->turn;
    state->timer.expires_at(at);
    state->timer.async_wait([state, turn](const boost::beast::error_code&) { woke(state, turn); });
  }

  static void woke(const std::shared_ptr<State>& state, std::uint64_t turn) {
    State& s = *state;
    // A wait cancelled for an earlier one: that one looks for itself.
    if (turn != s.turn) return;
    s.wakes = Clock::time_point::max();
    if (s.socket == nullptr || s.deadline == Clock::time_point::max()) return;
    if (Clock::now() < s.deadline) return arm(state, s.deadline);
    boost::beast::error_code ignored;
    s.socket->close(ignored);
  }

  std::shared_ptr<State> state_;
};

// The connection's place among the idle ones, for as long as it serves
// requests and then as the socket it becomes (which holds it with the
// connection). Made on the connection's strand, where its waits are marked
// and the close that shedding asks for runs: that close acts only while a
// wait (for a head, for the rest of a body, for a socket's next message)
// is on. It closes the stream until a socket takes it over; a wait for a
// body only ends its reads (shed() says so), so that the request is
// answered before the connection ends.
class IdleMembership {
 public:
  IdleMembership(std::shared_ptr<IdleConnections> idle, std::string client, boost::asio::ip::tcp::socket& socket);
  ~IdleMembership();
  IdleMembership(const IdleMembership&) = delete;
  IdleMembership& operator=(const IdleMembership&) = delete;

  // Before the stream moves into a socket: shedding runs `shed` instead.
  void hand_over(std::function<void()> shed) {
    if (state_) state_->shed = std::move(shed);
  }
  // Activity within a wait: bytes of a body or message `came`, or a
  // socket's message went out; the wait counts from now.
  void renew(bool came) {
    if (member_ != nullptr && state_->waiting.load(std::memory_order_relaxed))
      IdleConnections::renew_wait(member_, came);
  }
  // The socket's peer answered a ping.
  void answered() {
    if (member_ != nullptr) IdleConnections::mark_answering(member_);
  }
  // A wait for a body was shed: its reads ended for that.
  bool shed() const { return state_ && state_->body_shed; }

  enum class For { head, body, message };
  // Marks a wait for a request head or body, or for a socket's message, for
  // as long as it lives; `moving` for the wait for more of a body that
  // goes on after some of it came.
  class Wait {
   public:
    Wait(IdleMembership& m, For what, bool moving = false);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    IdleMembership& m_;
  };

 private:
  // On the connection's strand only, but `waiting`.
  struct State {
    std::function<void()> shed;
    std::function<void()> end_body_reads;
    std::atomic<bool> waiting{false};
    bool in_body = false;
    bool body_shed = false;
  };
  std::shared_ptr<IdleConnections> idle_;
  std::shared_ptr<State> state_;
  IdleConnections::Member* member_ = nullptr;
};

}  // namespace ax
