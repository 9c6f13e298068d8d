#include "server/screen_output.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/numbers.hpp"

namespace ax {

std::uint64_t ScreenOutputCap::join(std::function<void()> close) {
  std::lock_guard lock(mu_);
  std::uint64_t ticket = ++next_;
  members_.emplace(ticket, Member{std::move(close), 0, Clock::now(), false});
  return ticket;
}

void ScreenOutputCap::queued(std::uint64_t ticket, std::size_t bytes, Clock::time_point now) {
  std::vector<std::function<void()>> to_close;
  {
    std::lock_guard lock(mu_);
    auto it = members_.find(ticket);
    if (it == members_.end()) return;
    Member& m = it->second;
    if (m.bytes == 0) m.since = now;
    m.bytes += bytes;
    total_ += bytes;
    high_ = std::max(high_, total_);
    if (m.closing) closing_bytes_ += bytes;
    if (total_ - closing_bytes_ <= limit_) return;
    // The longest without progress first; only as many as the cap needs.
    std::vector<std::pair<Clock::time_point, Member*>> stalled;
    for (auto& [t, other] : members_) {
      if (!other.closing && other.bytes > 0) stalled.emplace_back(other.since, &other);
    }
    std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [since, victim] : stalled) {
      if (total_ - closing_bytes_ <= limit_) break;
      victim->closing = true;
      closing_bytes_ += victim->bytes;
      to_close.push_back(victim->close);
    }
  }
  for (auto& close : to_close) close();
}

bool ScreenOutputCap::fell_far_locked() {
  if (high_ < total_ + kTrimAfterDropBytes || total_ > high_ / 4) return false;
  high_ = total_;
  return true;
}

bool ScreenOutputCap::wrote(std::uint64_t ticket, std::size_t freed, Clock::time_point now) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    auto it = members_.find(ticket);
    if (it == members_.end()) return false;
    Member& m = it->second;
    freed = std::min(freed, m.bytes);
    m.since = now;
    m.bytes -= freed;
    total_ -= freed;
    if (m.closing) closing_bytes_ -= freed;
    trim = fell_far_locked();
  }
  if (trim) trim_heap_soon();
  return trim;
}

bool ScreenOutputCap::leave(std::uint64_t ticket) {
  std::size_t dropped = 0;
  bool fell_far = false;
  {
    std::lock_guard lock(mu_);
    auto it = members_.find(ticket);
    if (it == members_.end()) return false;
    dropped = it->second.bytes;
    total_ -= dropped;
    if (it->second.closing) closing_bytes_ -= dropped;
    members_.erase(it);
    fell_far = fell_far_locked();
  }
  if (dropped < kTrimAfterDropBytes && !fell_far) return false;
  trim_heap_soon();
  return true;
}

std::size_t ScreenOutputCap::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::optional<std::size_t> read_screen_output_limit(const std::optional<std::string>& mib) {
  if (!mib || mib->empty()) return kScreenOutputLimit;
  auto n = parse_decimal<std::size_t>(*mib);
  if (!n || *n < 1 || *n > (std::size_t{1} << 20)) return std::nullopt;
  return *n << 20;
}

void trim_heap_soon() {
  static std::atomic<bool> asked{false};
  static std::atomic<bool> running{false};
  asked = true;
  if (running.exchange(true)) return;
  BlockingPool::shared().post([] {
    for (;;) {
      while (asked.exchange(false)) ::malloc_trim(0);
      running = false;
      // A request that came after the last pass but before `running` was
      // cleared found it set: take it up here.
      if (!asked.load() || running.exchange(true)) return;
    }
  });
}

}  // namespace ax
