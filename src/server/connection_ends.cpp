#include "server/connection_ends.hpp"

#include <algorithm>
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

void IdleConnections::begin_wait(Member* member, bool moving) {
  member->moved.store(moving, std::memory_order_relaxed);
  member->since.store(wait_mark_now(), std::memory_order_relaxed);
}

void IdleConnections::renew_wait(Member* member, bool came) {
  std::int64_t since = member->since.load(std::memory_order_relaxed);
  // A wait that shedding took (0) stays taken.
  while (since != 0 && !member->since.compare_exchange_weak(since, wait_mark_now(), std::memory_order_relaxed)) {
  }
  if (came && since != 0) member->moved.store(true, std::memory_order_relaxed);
}

namespace {

// A client's longest-waiting member of one kind.
struct Oldest {
  std::int64_t since = 0;
  std::uint64_t ticket = 0;
  void offer(std::int64_t at, std::uint64_t t) {
    if (at == 0 || (since != 0 && at >= since)) return;
    since = at;
    ticket = t;
  }
};

// The kinds of member, in the order they are shed.
enum Kind : std::size_t { kQuiet, kMoving, kAnswering, kKinds };

Kind kind_of(const IdleConnections::Member& m, std::int64_t since, std::int64_t now) {
  if (m.answers.load(std::memory_order_relaxed)) return kAnswering;
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(kStillMoving).count();
  return m.moved.load(std::memory_order_relaxed) && now - since < window ? kMoving : kQuiet;
}

struct Client {
  std::size_t members = 0;
  std::array<Oldest, kKinds> oldest;
};

// Of the clients with a member of `kind` waiting, the one with the most
// members, then the one whose member waited longest.
const Oldest* pick(const std::unordered_map<std::string, Client>& clients, Kind kind) {
  const Client* chosen = nullptr;
  for (const auto& [name, c] : clients) {
    const Oldest& o = c.oldest[kind];
    if (o.since == 0) continue;
    if (chosen == nullptr || c.members > chosen->members ||
        (c.members == chosen->members && o.since < chosen->oldest[kind].since))
      chosen = &c;
  }
  return chosen == nullptr ? nullptr : &chosen->oldest[kind];
}

}  // namespace

bool IdleConnections::shed_one() {
  // Each client's members counted, with its longest waits; the one chosen
  // is taken (its mark cleared, so the next shedding picks another) unless
  // it ended or moved meanwhile: then look again.
  for (;;) {
    std::unordered_map<std::string, Client> clients;
    const std::int64_t now = wait_mark_now();
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      for (auto& [t, m] : shard.members) {
        Client& c = clients[m.client];
        ++c.members;
        const std::int64_t since = m.since.load(std::memory_order_relaxed);
        c.oldest[kind_of(m, since, now)].offer(since, t);
      }
    }
    const Oldest* chosen = nullptr;
    for (std::size_t kind = kQuiet; kind < kKinds && chosen == nullptr; ++kind)
      chosen = pick(clients, static_cast<Kind>(kind));
    if (chosen == nullptr) return false;
    std::int64_t since = chosen->since;
    std::function<void()> close;
    {
      Shard& shard = shards_[chosen->ticket % kShards];
      std::lock_guard lock(shard.mu);
      auto it = shard.members.find(chosen->ticket);
      if (it == shard.members.end() || !it->second.since.compare_exchange_strong(since, 0)) continue;
      close = it->second.close;
    }
    // The close sees for itself whether the connection still waits.
    close();
    return true;
  }
}

IdleMembership::IdleMembership(std::shared_ptr<IdleConnections> idle, std::string client,
                               boost::asio::ip::tcp::socket& socket)
    : idle_(std::move(idle)) {
  if (!idle_) return;
  state_ = std::make_shared<State>();
  state_->shed = [&socket] {
    boost::beast::error_code ignored;
    socket.close(ignored);
  };
  state_->end_body_reads = [&socket] {
    boost::beast::error_code ignored;
    socket.cancel(ignored);
  };
  auto executor = socket.get_executor();
  member_ = idle_->join(std::move(client), [executor, state = std::weak_ptr<State>(state_)] {
    boost::asio::post(executor, [state] {
      // Gone or no longer waiting: nothing to close.
      auto s = state.lock();
      if (!s || !s->waiting.load(std::memory_order_relaxed)) return;
      if (!s->in_body) return s->shed();
      s->body_shed = true;
      s->end_body_reads();
    });
  });
}

IdleMembership::~IdleMembership() {
  if (member_ == nullptr) return;
  state_->waiting = false;
  idle_->leave(member_);
}

IdleMembership::Wait::Wait(IdleMembership& m, For what, bool moving) : m_(m) {
  if (m_.member_ == nullptr) return;
  m_.state_->waiting = true;
  m_.state_->in_body = what == For::body;
  IdleConnections::begin_wait(m_.member_, moving);
}

IdleMembership::Wait::~Wait() {
  if (m_.member_ == nullptr) return;
  m_.state_->waiting = false;
  m_.state_->in_body = false;
  IdleConnections::end_wait(m_.member_);
}

}  // namespace ax
