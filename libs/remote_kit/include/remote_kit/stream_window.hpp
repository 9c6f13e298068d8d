// The window of a stream carried inside a channel, both ends of it, for
// either way a stream's bytes go (a computer's streams, streams.hpp, and a
// pipe of this computer as a screen, screen_link.hpp). The receiving end
// gives the window ("w" of a screen's "open" or of the computer's
// "opened"); the sending end sends at most that much of binary bytes (and
// the message under way) beyond what the receiving end has told it its
// local side took ({"t":"more","sid","n"}: the bytes taken since it last
// told). The receiving end tells once a quarter of the window was taken,
// so a local side that stops taking holds the sending end back while the
// channel's other streams flow on. An end whose peer gives no window sends
// all as it comes.
//
// A "more" that would let the sending end go more than a window past what
// it has sent (it tells of bytes never sent, or its count would wrap) is
// taken only up to that: a receiving end can only have taken what was
// sent, so the excess is ignored and the stream goes on within its window.
//
// A sending end keeps to the window a piece at a time: of a local message
// longer than a piece, the next piece goes only while the window has room,
// so it runs past the window by less than a piece. One that gave a window
// itself (it knows of windows) and runs more than a window past the one it
// was given has its stream closed kOverrunCode with kOverrunReason, and
// what it sent past that is not queued.
//
// Thread safety: a StreamWindow may be used from any thread; a
// StreamCredits admits and counts received bytes from any thread and is
// asked what was taken by one task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_signal.hpp"
#include "common/json.hpp"
#include "remote_kit/socket.hpp"

namespace ax::remote_kit {

// The window a receiving end gives.
inline constexpr std::uint64_t kStreamWindow = 1u << 20;
// The close of a stream whose sending end ran more than a window past its
// window.
inline constexpr std::uint16_t kOverrunCode = 1008;
inline constexpr std::string_view kOverrunReason =
    "More came than the stream's window lets through, so the stream was closed.";
// The widest window a sending end keeps to: a wider one given is taken as
// this, so that what was sent and a window past it never wrap.
inline constexpr std::uint64_t kWidestWindow = std::uint64_t{1} << 62;

// The window a message gives ("w": a positive whole number); none when it
// gives none.
std::optional<std::uint64_t> window_of(const Json& message);
// {"t":"more","sid","n"}.
Json more_message(std::uint32_t sid, std::uint64_t taken);

// The sending end: what it has sent and what the receiving end lets it
// send (the window, then each "more").
struct StreamWindow {
  // `window` at most kWidestWindow.
  StreamWindow(std::uint64_t window, std::shared_ptr<Doorbell> bell);
  // Whether more may go: less was sent than is let.
  bool has_room() const;
  // Counted before the bytes go, so a "more" for them is never taken for
  // bytes that were not sent.
  void sent(std::size_t bytes);
  // The receiving end's "more" (one that is not a whole number is
  // ignored); the bell rings.
  void credit(const Json& more);
  // Rung at each credit: the sending task waits on it.
  const std::shared_ptr<Doorbell> bell;

 private:
  mutable std::mutex mu_;
  const std::uint64_t window_;
  std::uint64_t sent_ = 0;
  std::uint64_t let_;  // at most sent_ + window_
};

// A sending end's local side as it keeps to a window: a binary message
// longer than a piece (kPieceLimit of payload) is handed on a piece at a
// time, so that each piece goes only while the window has room.
class LocalPieces {
 public:
  // The next piece of the message under way, else the local side's next
  // message (a long binary one cut to its first piece); none while the
  // local side has none.
  std::optional<SocketMessage> next(SocketReceiver& from_local);
  // A message is under way: the local side has not ended before it went.
  bool under_way() const { return !rest_.empty(); }

 private:
  std::string rest_;
  std::size_t at_ = 0;
};

// The receiving end: the bytes queued toward its local side, and what it
// has told the sending end that side took.
class StreamCredits {
 public:
  explicit StreamCredits(std::uint64_t window = kStreamWindow) : window_(window), step_(window / 4) {}
  // A piece of `bytes` from the sending end as it arrives, before it is
  // queued: false once all that arrived is more than a window past the
  // window (what the sending end was told was taken and a window), when
  // the piece is not to be queued and the stream is to be closed.
  bool admit(std::size_t bytes) { return (arrived_ += bytes) <= told_.load() + 2 * window_; }
  // Counted once queued, so what is reckoned taken never runs ahead of the
  // local side.
  void received(std::size_t bytes) { received_ += bytes; }
  // The bytes the local side took from `toward_local` since the sending
  // end was last told, once they are a quarter of the window: the count of
  // the "more" to send now. While a quarter or more came untold, asks the
  // queue to ring `bell` when that much will have been taken.
  std::optional<std::uint64_t> taken(const SocketSender& toward_local, const std::shared_ptr<Doorbell>& bell);

 private:
  const std::uint64_t window_;
  const std::uint64_t step_;
  std::atomic<std::uint64_t> arrived_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> told_{0};  // written by the asking task only
  std::optional<std::size_t> asked_;  // the least the queue was last asked to ring at
};

}  // namespace ax::remote_kit
