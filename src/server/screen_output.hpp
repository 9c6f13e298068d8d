// The output queued for every screen's socket together, and the large
// answers held whole while they are written to a connection
// (http_connection.hpp): each is a member. Each socket also has its own
// limit (kSocketQueuedOutLimit, websocket.hpp); this one bounds what many
// readers that stopped reading hold at once. When the total passes the
// cap, only the members that hold more than their share of it (the cap
// shared among every member that holds something) may be closed: of them,
// those whose writer has made no progress for the longest time, one after
// another, until what the others hold fits again. A member within its
// share is never closed for what the others hold, and one whose writes
// keep moving is closed last.
//
// A socket joins with the call that closes it, reports what it queues and
// each piece its writer gets out, and leaves once it has closed. The freed
// memory is given back to the system (malloc_trim on the blocking pool)
// when a socket that leaves held a large queue, and when what every socket
// holds together has fallen to a quarter or less of its height since the
// last such pass, at least kTrimAfterDropBytes lower: queues that stalled
// and were then written out leave nothing behind, while screens that keep
// up never hold enough to cause a pass.
//
// Each socket's count is its own, behind one of a few locks chosen by its
// ticket, and the total is a counter of its own: a socket's writer and the
// run that queues to a hundred screens take no lock in common. Only when
// the total passes the cap are all the locks taken, to choose the sockets
// to close.
//
// Thread safety: every call may come from any thread; the close calls run
// on the calling thread, outside the cap's locks, at most once per socket.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/heap_trim.hpp"

namespace ax {

inline constexpr std::size_t kScreenOutputLimit = 256u << 20;  // 256 MiB

class ScreenOutputCap {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScreenOutputCap(std::size_t limit = kScreenOutputLimit) : limit_(limit) {}

  // A socket with nothing queued joins; `close` ends it (it must make the
  // socket leave soon after).
  std::uint64_t join(std::function<void()> close);
  // `bytes` more are queued on the socket. Past the cap, closes sockets as
  // above (possibly this one).
  void queued(std::uint64_t ticket, std::size_t bytes, Clock::time_point now = Clock::now());
  // The socket's writer got a piece out at `now`; `freed` bytes of whole
  // messages written are no longer held. True when the total has fallen
  // far enough for a heap trim (asked for).
  bool wrote(std::uint64_t ticket, std::size_t freed, Clock::time_point now = Clock::now());
  // The socket has closed; what it still held is dropped. True when that
  // was a large queue (and a heap trim was asked for).
  bool leave(std::uint64_t ticket);

  std::size_t limit() const { return limit_; }
  // What every socket holds together.
  std::size_t total() const;

 private:
  struct Member {
    std::function<void()> close;
    std::size_t bytes = 0;
    Clock::time_point since;  // the writer's last progress, or the first byte queued
    bool closing = false;
  };
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::map<std::uint64_t, Member> members;
  };
  Shard& shard_of(std::uint64_t ticket) { return shards_[ticket % kShards]; }
  // Past the cap: closes the sockets that have stalled longest, as many as
  // it takes (possibly none, when others closed meanwhile).
  void shed();

  // A total that rose to `total`: the height since the last trim asked for
  // follows it.
  void rose_to(std::size_t total);
  // After the total fell to `total`: whether the fall asks for a trim (the
  // height then starts again from `total`). One caller wins each fall.
  bool fell_far(std::size_t total);

  const std::size_t limit_;
  std::array<Shard, kShards> shards_;
  // Changed only under the lock of the member they count.
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> closing_bytes_{0};  // held by members already being closed
  std::atomic<std::size_t> high_{0};           // the highest total_ since the last trim asked for
  std::atomic<std::uint64_t> next_{0};
};

// PELORCAST_SCREEN_OUTPUT_MB in whole MiB, whose value out of this range
// stops the host's start.
inline constexpr NumberSetting kScreenOutputSetting{"PELORCAST_SCREEN_OUTPUT_MB", 1, 1u << 20, " of MiB"};
// The setting's value in bytes; nullopt for anything out of its range.
// Empty or unset gives kScreenOutputLimit.
std::optional<std::size_t> read_screen_output_limit(const std::optional<std::string>& mib);

}  // namespace ax
