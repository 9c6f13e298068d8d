#include "server/connection_ends.hpp"

#include <unordered_map>

namespace ax {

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

}  // namespace ax
