/*
 * Starts a remote host from its store and keeps its settings, computer name and screen log in
 * memory, each behind its own lock. A start loads or creates the key and state, settles the log
 * entries an earlier run left open, and sets up two background writers, one for the state and one
 * for the log. Later changes are made in memory and then ask a writer to save. The writer copies
 * the data under the lock and stores the copy after releasing it. The remaining functions wait for
 * those saves or turn screens and log entries into lists and JSON.
 */
#include "remote_kit/host.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "remote_kit/channel.hpp"

namespace ax::remote_kit {

namespace {

constexpr char kKeyDoesNotLoad[] = "the stored host key does not load: ";

// Fails with the same opening words for a missing "jwk", a missing or non-string "pub", and a pair
// that does not import, so a start with a damaged key stops here and no new key replaces the
// stored one.
KitResult<KeyPair> key_from_state(const HostState& state) {
  const Json& key = state.key.value();
  if (!key.is_object() || !key.contains("jwk")) return kit_fail(std::string(kKeyDoesNotLoad) + "no jwk");
  auto pub = key.find("pub");
  if (pub == key.end() || !pub->is_string()) return kit_fail(std::string(kKeyDoesNotLoad) + "no pub");
  auto pair = import_key_pair_jwk(key["jwk"], pub->get_ref<const std::string&>());
  if (!pair) return kit_fail(kKeyDoesNotLoad + pair.error());
  return pair;
}

// A store's answer as a save's outcome: `what` names what was not kept.
Status saved_or_not(const KitStatus& saved, const std::string& what) {
  if (saved) return {};
  return fail("not_saved", "The change is made, but " + what + " could not be saved (" + saved.error() +
                               "): it is lost when the host stops, unless a later save succeeds.");
}

// Entries left open by an earlier run end at `now`; true when one did.
bool end_open_entries(std::vector<LogEntry>& entries, std::int64_t now) {
  bool changed = false;
  for (auto& entry : entries) {
    if (entry.disconnected_at) continue;
    entry.disconnected_at = now;
    // An outcome recorded before the stop is kept; only an entry without one gets the general
    // text.
    if (!entry.outcome) entry.outcome = "host stopped";
    changed = true;
  }
  return changed;
}

}  // namespace

RemoteHost::~RemoteHost() { wake->raise(); }

KitResult<std::shared_ptr<RemoteHost>> start_remote_host(RemoteHostConfig config) {
  if (!config.store) return kit_fail("no state store");
  auto host = std::make_shared<RemoteHost>();
  host->config = std::move(config);
  if (!host->config.relay_clock) host->config.relay_clock = steady_relay_clock();
  host->link.value.stopped = host->config.start_stopped;
  host->http = std::make_shared<HttpClient>(true);
  host->parked = std::make_shared<ReaderHold>(kHostParkedBytesLimit);
  // Nested in `parked`: what unproven channels park has its own smaller limit and counts towards
  // the host's total as well.
  host->unproven_parked = std::make_shared<ReaderHold>(kAllUnprovenParkedBytesLimit, host->parked);
  StateStore& store = *host->config.store;

  auto loaded = store.load_state();
  if (!loaded) return std::unexpected(loaded.error());
  // With no stored state a key is made and saved before the host is handed out. If that save fails
  // the start fails, so no host runs under a key that the next start could not load.
  if (!*loaded) {
    HostState fresh;
    host->key = generate_key_pair();
    fresh.key = StoredKey(export_key_pair_jwk(host->key));
    // `start_off` matters only here; a state that was loaded keeps its own `disabled`.
    fresh.disabled = host->config.start_off;
    if (auto saved = store.save_state(fresh); !saved) return std::unexpected(saved.error());
    host->state.value = std::move(fresh);
  } else {
    auto key = key_from_state(**loaded);
    if (!key) return std::unexpected(key.error());
    host->key = std::move(*key);
    host->state.value = std::move(**loaded);
  }

  // Entries left open by the last run end now. What an earlier run kept
  // while the log did not load is this run's own, and the stored log is
  // joined before it and saved. A log that cannot be read starts with the
  // kept entries alone, and is read again before the next save.
  const std::size_t log_limit = static_cast<std::size_t>(std::max<std::uint64_t>(host->config.log_limit, 1));
  std::optional<std::vector<LogEntry>> kept = store.take_kept_log();
  if (kept) end_open_entries(*kept, host->now());
  auto log = store.load_log();
  if (log) {
    bool changed = end_open_entries(*log, host->now());
    if (kept) {
      join_stored_log(*kept, std::move(*log), log_limit);
      log = std::move(*kept);
      // The joined list differs from what is stored even when no entry had to be ended, so it has
      // to be saved.
      changed = true;
    }
    if (changed) (void)store.save_log(*log);
    host->log.entries = std::move(*log);
  } else {
    host->log.unread = true;
    if (kept) host->log.entries = std::move(*kept);
    // Used by add_log_entry while the list is empty. The stored ids are unknown here, so numbering
    // starts at the clock's value: at 1700000000000 the first entry gets that id and the next
    // 1700000000001. The floor of 1 keeps a zero or negative clock from giving such an id.
    host->log.first_id = static_cast<std::uint64_t>(std::max<std::int64_t>(host->now(), 1));
  }
  host->name.value = host->config.computer_name;
  // The host owns both writers, so a shared pointer in their functions would form a cycle and the
  // host would never be destroyed. Once it is gone, a late save finds nothing to lock and reports
  // success.
  std::weak_ptr<RemoteHost> weak = host;
  host->state_saves = std::make_unique<WriteBehind>([weak] () -> Status {
    auto h = weak.lock();
    if (!h) return {};
    HostState copy;
    {
      std::lock_guard lock(h->state.mutex);
      copy = h->state.value;
    }
    return saved_or_not(h->config.store->save_state(copy), "the remote access settings");
  }, "the remote access settings");
  host->log_saves = std::make_unique<WriteBehind>([weak] () -> Status {
    auto h = weak.lock();
    if (!h) return {};
    bool unread = false;
    {
      std::lock_guard lock(h->log.mutex);
      unread = h->log.unread;
    }
    std::optional<std::vector<LogEntry>> stored;
    if (unread) {
      auto again = h->config.store->load_log();
      if (!again) {
        // Nothing is written over a log that has not been read: the run's
        // is kept beside it, where the store can.
        std::vector<LogEntry> copy;
        {
          std::lock_guard lock(h->log.mutex);
          copy = h->log.entries;
        }
        // Keeping the run's entries aside counts as a successful save, and `unread` stays set, so
        // the next save tries the stored log again. If keeping fails too, the error reported is
        // the one from loading.
        if (h->config.store->keep_log(copy)) return {};
        return saved_or_not(kit_fail(again.error()), "the screen log");
      }
      stored = std::move(*again);
      end_open_entries(*stored, h->now());
    }
    std::vector<LogEntry> copy;
    {
      std::lock_guard lock(h->log.mutex);
      // Checked again because the lock was released during the load. Entries added meanwhile are
      // in `h->log.entries` by now and become part of the join.
      if (stored && h->log.unread) {
        join_stored_log(h->log.entries, std::move(*stored),
                        static_cast<std::size_t>(std::max<std::uint64_t>(h->config.log_limit, 1)));
        h->log.unread = false;
      }
      copy = h->log.entries;
    }
    return saved_or_not(h->config.store->save_log(copy), "the screen log");
  }, "the screen log");
  return host;
}

std::size_t relayed_stream_room() {
  rlimit limit{};
  // A limit that cannot be read is treated like an unlimited one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // A quarter of the process's soft limit on open files: 1024 gives room for 256 streams.
  return static_cast<std::size_t>(limit.rlim_cur / 4);
}

std::optional<std::string> host_id(RemoteHost& host) {
  std::lock_guard lock(host.state.mutex);
  const auto& reg = host.state.value.registration;
  if (!reg || reg->host_id.empty()) return std::nullopt;
  return reg->host_id;
}

std::string current_computer_name(RemoteHost& host) {
  std::lock_guard lock(host.name.mutex);
  return host.name.value;
}

void set_computer_name(RemoteHost& host, std::string name) {
  std::lock_guard lock(host.name.mutex);
  host.name.value = std::move(name);
}

// The host must be owned by a shared_ptr, or shared_from_this throws; this holds for the log's
// save too.
void save_host_state(RemoteHost& host) { host.state_saves->request(host.shared_from_this()); }

void save_host_log(RemoteHost& host) { host.log_saves->request(host.shared_from_this()); }

Status wait_for_host_saves(RemoteHost& host) {
  Status state = host.state_saves->wait_written();
  Status log = host.log_saves->wait_written();
  // Both saves are waited for even when the first fails; if both fail, the state's error is the
  // one returned.
  return state ? log : state;
}

Task<Status> host_saves_written(RemoteHost& host) { return host_saves_since(host, HostSaveMark{}); }

HostSaveMark host_save_mark(RemoteHost& host) { return HostSaveMark{host.state_saves->mark(), host.log_saves->mark()}; }

Task<Status> host_saves_since(RemoteHost& host, HostSaveMark mark) {
  // Keeps the host and its writers alive while the coroutine is suspended, which the reference
  // parameter alone would not.
  std::shared_ptr<RemoteHost> held = host.shared_from_this();
  Status state = co_await held->state_saves->written_since(mark.state);
  Status log = co_await held->log_saves->written_since(mark.log);
  co_return state ? log : state;
}

std::uint64_t add_log_entry(RemoteHost& host, std::string kind, std::string screen, std::string screen_name,
                            Json info) {
  std::lock_guard lock(host.log.mutex);
  auto& entries = host.log.entries;
  std::uint64_t id = entries.empty() ? host.log.first_id : entries.back().id + 1;
  entries.push_back(LogEntry{id, std::move(kind), std::move(screen), std::move(screen_name), host.now(),
                             std::nullopt, std::nullopt, std::move(info)});
  // At least one entry must remain: the next id is the last entry's plus one, and an emptied list
  // would start again at `first_id` and repeat ids.
  std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(host.config.log_limit, 1));
  // Drops the oldest: with a limit of 200, the 201st entry removes the first.
  if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
  // Asked for while the log lock is held, and the save function takes that same lock, so the
  // request must not run the save in place.
  save_host_log(host);
  return id;
}

void end_log_entry(RemoteHost& host, std::uint64_t id, std::string_view outcome, bool finish) {
  std::lock_guard lock(host.log.mutex);
  auto& entries = host.log.entries;
  // Searched from the newest end. An entry already trimmed away is not found, and the call then
  // changes nothing.
  auto it = std::find_if(entries.rbegin(), entries.rend(), [&](const LogEntry& e) { return e.id == id; });
  if (it == entries.rend()) return;
  // The first outcome stands, and so does the first end time below. Without `finish` the entry
  // gets its outcome but stays open.
  if (!it->outcome) it->outcome = std::string(outcome);
  if (finish && !it->disconnected_at) it->disconnected_at = host.now();
  save_host_log(host);
}

std::vector<LogEntry> recent_log(RemoteHost& host, std::size_t limit) {
  std::lock_guard lock(host.log.mutex);
  const auto& entries = host.log.entries;
  std::vector<LogEntry> out;
  // Newest first; a limit of 0 gives an empty list.
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

std::vector<ScreenSummary> list_screens(RemoteHost& host) {
  std::vector<Screen> screens;
  {
    std::lock_guard lock(host.state.mutex);
    screens = host.state.value.screens;
  }
  // Asked after the state lock is released, as online_screen_ids works under the link's lock and
  // the two are thus never nested here. The online ids may therefore be slightly newer than the
  // copied screens.
  std::vector<std::string> online = host.online_screens ? host.online_screens() : online_screen_ids(host);
  std::vector<ScreenSummary> out;
  for (const auto& s : screens) {
    out.push_back(ScreenSummary{s.id, s.name, s.platform, s.paired_at, s.last_seen,
                                std::find(online.begin(), online.end(), s.id) != online.end(),
                                s.signing_key.has_value(),
                                s.push ? std::optional<std::string>(s.push->platform) : std::nullopt});
  }
  return out;
}

// Absent values are written as null, so every item has the same keys. `self` marks the item whose
// id equals `caller_id`.
Json screens_to_json(const std::vector<ScreenSummary>& screens, std::string_view caller_id) {
  Json out = Json::array();
  for (const auto& s : screens) {
    Json item = Json::object();
    item["id"] = s.id;
    item["name"] = s.name;
    item["platform"] = s.platform;
    item["pairedAt"] = s.paired_at;
    item["lastSeen"] = s.last_seen ? Json(*s.last_seen) : Json(nullptr);
    item["online"] = s.online;
    item["signing"] = s.signing;
    item["push"] = s.push ? Json(*s.push) : Json(nullptr);
    item["self"] = s.id == caller_id;
    out.push_back(std::move(item));
  }
  return out;
}

Json screen_brief(const Screen& screen) {
  Json out = Json::object();
  out["id"] = screen.id;
  out["name"] = screen.name;
  out["platform"] = screen.platform;
  out["pairedAt"] = screen.paired_at;
  out["signing"] = screen.signing_key.has_value();
  // Only whether push is set, as a boolean, where screens_to_json gives the push platform's name
  // or null.
  out["push"] = screen.push.has_value();
  return out;
}

}  // namespace ax::remote_kit
