/*
 * Counts queued bytes per member and in total, closes members when the total is too high, and asks
 * for a heap trim when it has dropped far. Bytes of members already being closed are counted a
 * second time in closing_bytes_, and the cap applies to the difference. These counters change
 * under a member's shard lock, so shed(), holding every lock, sees figures that agree.
 */
#include "server/screen_output.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>


namespace ax {

std::uint64_t ScreenOutputCap::join(std::function<void()> close) {
  // Tickets start at 1 and need only be unique, so relaxed order is enough. Tickets 1 and 17 share
  // shard 1.
  std::uint64_t ticket = next_.fetch_add(1, std::memory_order_relaxed) + 1;
  Shard& shard = shard_of(ticket);
  std::lock_guard lock(shard.mu);
  shard.members.emplace(ticket, Member{std::move(close), 0, Clock::now(), false});
  return ticket;
}

void ScreenOutputCap::queued(std::uint64_t ticket, std::size_t bytes, Clock::time_point now) {
  {
    Shard& shard = shard_of(ticket);
    std::lock_guard lock(shard.mu);
    auto it = shard.members.find(ticket);
    if (it == shard.members.end()) return;
    Member& m = it->second;
    // The stall clock starts with the first byte queued, so a long idle time does not make a
    // socket look stalled.
    if (m.bytes == 0) m.since = now;
    m.bytes += bytes;
    rose_to(total_.fetch_add(bytes) + bytes);
    if (m.closing) closing_bytes_ += bytes;
  }
  // Tested after the shard lock is released, because shed() takes that lock too. The two loads are
  // no single snapshot, so shed() measures again.
  if (total_.load() - closing_bytes_.load() > limit_) shed();
}

void ScreenOutputCap::shed() {
  std::vector<std::function<void()>> to_close;
  {
    // Every lock, in order: no count changes while the victims are chosen.
    std::array<std::unique_lock<std::mutex>, kShards> locks;
    // The fixed order keeps two threads shedding at once from deadlocking.
    for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
    std::size_t total = total_.load();
    std::size_t closing = closing_bytes_.load();
    if (total - closing <= limit_) return;
    // Of those that hold more than their share of the cap (the cap shared
    // among every socket that holds something), the longest without
    // progress first; only as many as the cap needs. Those within their
    // share together fit, so closing all the others would be enough.
    std::size_t holding = 0;
    for (Shard& shard : shards_) {
      for (auto& [t, other] : shard.members) holding += !other.closing && other.bytes > 0 ? 1 : 0;
    }
    // With a limit of 256 MiB and members holding 100, 80, 50 and 40, the share is 64, so only the
    // first two may be closed. If the 80 has stalled longest, closing it leaves 190 and the loop
    // ends.
    const std::size_t share = holding == 0 ? limit_ : limit_ / holding;
    std::vector<std::pair<Clock::time_point, Member*>> stalled;
    for (Shard& shard : shards_) {
      for (auto& [t, other] : shard.members) {
        if (!other.closing && other.bytes > share) stalled.emplace_back(other.since, &other);
      }
    }
    std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [since, victim] : stalled) {
      if (total - closing <= limit_) break;
      // The mark keeps a later shed() from choosing this member again while its bytes wait to be
      // written or dropped.
      victim->closing = true;
      closing += victim->bytes;
      closing_bytes_ += victim->bytes;
      to_close.push_back(victim->close);
    }
  }
  // Runs on copies with the locks released, so a close may call back into the cap and its member
  // may already be gone.
  for (auto& close : to_close) close();
}

void ScreenOutputCap::rose_to(std::size_t total) {
  std::size_t high = high_.load(std::memory_order_relaxed);
  // A failed exchange reloads high, so the loop ends once any thread has stored a height of at
  // least total.
  while (high < total && !high_.compare_exchange_weak(high, total, std::memory_order_relaxed)) {
  }
}

bool ScreenOutputCap::fell_far(std::size_t total) {
  std::size_t high = high_.load(std::memory_order_relaxed);
  // From a height of 400 MiB the total must fall to 100 or less, and by at least
  // kTrimAfterDropBytes. Adding to total avoids the unsigned wrap that high - total would give
  // when total is the larger.
  if (high < total + kTrimAfterDropBytes || total > high / 4) return false;
  return high_.compare_exchange_strong(high, total, std::memory_order_relaxed);
}

bool ScreenOutputCap::wrote(std::uint64_t ticket, std::size_t freed, Clock::time_point now) {
  std::size_t total = 0;
  {
    Shard& shard = shard_of(ticket);
    std::lock_guard lock(shard.mu);
    auto it = shard.members.find(ticket);
    if (it == shard.members.end()) return false;
    Member& m = it->second;
    freed = std::min(freed, m.bytes);
    // Progress counts even when freed is 0, as when only part of a message went out.
    m.since = now;
    m.bytes -= freed;
    total = total_.fetch_sub(freed) - freed;
    if (m.closing) closing_bytes_ -= freed;
  }
  if (!fell_far(total)) return false;
  trim_heap_soon();
  return true;
}

bool ScreenOutputCap::leave(std::uint64_t ticket) {
  std::size_t dropped = 0;
  std::size_t total = 0;
  {
    Shard& shard = shard_of(ticket);
    std::lock_guard lock(shard.mu);
    auto it = shard.members.find(ticket);
    if (it == shard.members.end()) return false;
    dropped = it->second.bytes;
    total = total_.fetch_sub(dropped) - dropped;
    if (it->second.closing) closing_bytes_ -= dropped;
    shard.members.erase(it);
  }
  // Either test may take the height down to the new total.
  bool far = fell_far(total);
  if (dropped < kTrimAfterDropBytes && !far) return false;
  trim_heap_soon();
  return true;
}

std::size_t ScreenOutputCap::total() const { return total_.load(); }

std::optional<std::size_t> read_screen_output_limit(const std::optional<std::string>& mib) {
  auto n = number_setting_value(kScreenOutputSetting, mib);
  if (!n) return std::nullopt;
  if (!*n) return kScreenOutputLimit;
  // The cast comes before the shift so that the shift is done in size_t: 512 gives 536870912
  // bytes.
  return static_cast<std::size_t>(**n) << 20;
}

}  // namespace ax
