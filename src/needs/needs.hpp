// What needs the person: the table of sessions that wait for an approval or
// an answer (one need per session), the "needs-you" and "needs-resolved"
// messages that announce a change, the pruned and ordered current list with
// its summary, the needs messages that arrive from the person's other
// devices, and the host's notices to every screen with their one-hour
// filter on repeated ids.
//
// Thread safety: every member may be called from any thread. The table's
// lock is held for one operation; the sink is called after it is released
// (so the sink may read the table). list_current_needs and needs_summary
// read the sessions store and so block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broadcast.hpp"
#include "common/json.hpp"

namespace ax {

class SessionStore;

inline constexpr std::int64_t kTrackedNeedMaxAgeMs = 43200000;  // 12 hours
inline constexpr std::int64_t kNoticeRepeatWindowMs = 3600000;  // 1 hour
inline constexpr std::size_t kHostNoticeCapacity = 256;

using NowMs = std::function<std::int64_t()>;
std::int64_t wall_clock_ms();

struct Need {
  std::string session_id;
  std::string item;
  std::string need;  // "approval" or "question"
  std::string summary;
  std::string session_title;
  std::string machine_id;
  Json space;
  std::int64_t at = 0;
  bool tracked = false;  // arrived from another device
};

Json needs_you_message(const Need& need, bool quiet);
Json needs_resolved_message(const Need& need, std::string_view why, std::int64_t now);

// The host's notices to the screens: each published message goes to every
// subscribed screen unless a message with the same id (a missing id counts
// as the empty text) was published within the last hour.
class HostNotices {
 public:
  // `screens`: the broadcast every connected screen listens to.
  explicit HostNotices(BroadcastChannel<Json> screens = BroadcastChannel<Json>(kHostNoticeCapacity),
                       NowMs now = wall_clock_ms);
  // The number of screens subscribed when it was sent; 0 when dropped.
  std::size_t publish(const Json& message);
  BroadcastReceiver<Json> subscribe() const { return channel_.subscribe(); }
  std::size_t screens() const { return channel_.receiver_count(); }

 private:
  NowMs now_;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> recent_;
  BroadcastChannel<Json> channel_;
};

using NeedsSink = std::function<void(const Json& message, bool push)>;
// The person's secret values in a text masked. May block (the vault).
using SecretsMask = std::function<std::string(std::string_view text)>;

class NeedsBoard {
 public:
  // `store` may be null (tests, or before the store opens): tracked needs
  // are then never pruned by the store's records.
  NeedsBoard(std::shared_ptr<SessionStore> store, std::shared_ptr<HostNotices> notices, NowMs now = wall_clock_ms);

  void set_sink(NeedsSink sink);
  // Hands the message to the sink; dropped without one.
  void emit(const Json& message, bool push);

  // Changes made by this host's own sessions (the cross-machine layer).
  void put(Need need);
  std::optional<Need> remove(const std::string& session_id);
  std::optional<Need> find(const std::string& session_id) const;

  // Pruned (tracked needs 12 hours old, or whose stored session no longer
  // waits or was archived), ordered by time, then session id.
  std::vector<Need> list_current_needs();
  // {"needs": [...quiet needs-you...], "count": n, "bySpace": {...}}
  Json needs_summary();

  // A notice from another device (through the team service).
  void take_incoming_notice(const Json& message);

  // The host's notices to every screen.
  const std::shared_ptr<HostNotices>& notices() const { return notices_; }

  // What the needs show of a session (titles, details) goes through the
  // mask; without one, a text is shown as it is. May block.
  void set_secrets_mask(SecretsMask mask);
  std::string mask_secrets(std::string_view text) const;

  // What was already told about each session (a JSON value per session
  // id), kept in the store's "needs.said" and read from it on first use.
  // Both block (store calls): call them from the blocking pool.
  void remember_said(const std::string& session_id, Json said);
  // Forgets the session; when it was there, "needs.said" is written while
  // the said map's lock is held. True when it was there.
  bool forget_said(const std::string& session_id);
  std::optional<Json> said_about(const std::string& session_id);

 private:
  void publish_without_push(const Json& message);

  std::shared_ptr<SessionStore> store_;
  std::shared_ptr<HostNotices> notices_;
  NowMs now_;
  mutable std::mutex mu_;
  std::map<std::string, Need> table_;
  mutable std::mutex sink_mu_;
  std::shared_ptr<const NeedsSink> sink_;
  std::shared_ptr<const SecretsMask> mask_;  // under sink_mu_
  std::mutex said_mu_;
  std::optional<std::map<std::string, Json>> said_;  // none until first read

  std::map<std::string, Json>& said_locked();
  void save_said_locked();
};

}  // namespace ax
