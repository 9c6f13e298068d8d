/*
 * Turns the remote host's events and screen renames into announcements for relay listeners and
 * calls to screen-change listeners. One task drains both channels into the handlers, which note
 * open pairing notices and freshly paired screens in lists that belong to the task alone and so
 * need no lock. A sweep then takes out the entries that are finished and announces them. The task
 * sleeps until a channel has something, or for one sweep's time while a list holds an entry.
 */
#include "relay/relay_events.hpp"

#include <algorithm>
#include <variant>


#include "common/async_signal.hpp"
#include "common/first_of.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/channel.hpp"

namespace ax {

namespace {

namespace rk = remote_kit;
using Clock = std::chrono::steady_clock;

// Deadlines are noticed by a sweep, so an announcement may come about this much after its
// deadline.
constexpr std::chrono::milliseconds kSweep{100};
constexpr std::chrono::seconds kNoticeTime{10};

// Gives "" for a missing or non-string member, so two records without an id compare as the same
// one.
std::string id_of(const Json& record, std::string_view key = "id") {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct PairingNotice {
  Json request;  // the pairing request's view
  Clock::time_point deadline;
};

// The pairing request as the host holds it, or none.
std::optional<Json> held_request(rk::RemoteHost& host, const std::string& id) {
  // The lock covers the whole search, and the result is a value of its own, so the caller holds
  // nothing that points into the pending list.
  std::lock_guard lock(host.link.mutex);
  for (const auto& p : host.link.value.pending) {
    if (p.id != id) continue;
    if (auto view = rk::pairing_view(p)) return view;
    return Json{{"id", p.id}, {"device", p.device}, {"name", p.name}, {"platform", p.platform}};
  }
  return std::nullopt;
}

// What the task keeps between rounds.
struct Lists {
  std::vector<PairingNotice> notices;
  std::vector<WaitingScreen> waiting;
  std::chrono::milliseconds key_wait{10'000};
};

void announce(RelayContext& context, RelayEvent::Kind kind, Json detail) {
  RelayEvent event;
  event.kind = kind;
  event.detail = std::move(detail);
  notify_relay_listeners(context, event);
}

void on_host_event(RelayContext& context, Lists& lists, const rk::HostEvent& e) {
  using K = rk::HostEvent::Kind;
  switch (e.kind) {
    case K::pairing_requested: {
      std::string id = id_of(e.detail);
      // A request that comes again under the same id replaces its notice and gets the full ten
      // seconds anew.
      std::erase_if(lists.notices, [&](const PairingNotice& n) { return id_of(n.request) == id; });
      lists.notices.push_back(PairingNotice{e.detail, Clock::now() + kNoticeTime});
      return;
    }
    case K::pairing_ended: {
      std::string id = id_of(e.detail);
      auto it = std::find_if(lists.notices.begin(), lists.notices.end(),
                             [&](const PairingNotice& n) { return id_of(n.request) == id; });
      // When a sweep has already ended the notice, nothing is found here and `notice_ended` is not
      // sent twice; the host event below goes out either way.
      if (it != lists.notices.end()) {
        Json request = std::move(it->request);
        lists.notices.erase(it);
        announce(context, RelayEvent::Kind::notice_ended, std::move(request));
      }
      // `kind` keeps its default, `host_event`, which is what makes `host_kind` meaningful to the
      // listener.
      RelayEvent event;
      event.host_kind = e.kind;
      event.detail = e.detail;
      notify_relay_listeners(context, event);
      return;
    }
    case K::paired: {
      std::string id = id_of(e.detail);
      // Pairing again replaces the waiting entry and its deadline, so one screen does not wait
      // twice.
      std::erase_if(lists.waiting, [&](const WaitingScreen& w) { return id_of(w.record) == id; });
      lists.waiting.push_back(WaitingScreen{e.detail, Clock::now() + lists.key_wait});
      notify_screen_change_listeners(context);
      return;
    }
    case K::revoked: {
      // A detail without "screen" gives an empty object, and the search below then runs with an
      // empty id.
      const Json screen = e.detail.contains("screen") ? e.detail["screen"] : Json::object();
      std::string id = id_of(screen);
      auto it = std::find_if(lists.waiting.begin(), lists.waiting.end(),
                             [&](const WaitingScreen& w) { return id_of(w.record) == id; });
      if (it != lists.waiting.end()) {
        Json record = std::move(it->record);
        lists.waiting.erase(it);
        announce(context, RelayEvent::Kind::paired, std::move(record));
      }
      announce(context, RelayEvent::Kind::removed, e.detail);
      notify_screen_change_listeners(context);
      return;
    }
    default:
      notify_screen_change_listeners(context);
      return;
  }
}

// A screen gave itself a new name: reported, then the screens changed.
void on_renamed(RelayContext& context, const rk::ScreenRenamed& renamed) {
  announce(context, RelayEvent::Kind::renamed,
           Json{{"id", renamed.id}, {"name", renamed.name}, {"previous", renamed.previous}, {"first", renamed.first}});
  notify_screen_change_listeners(context);
}

void sweep(RelayContext& context, Lists& lists) {
  rk::RemoteHost& host = *context.host;
  auto now = Clock::now();
  std::vector<Json> ended;
  // The predicate just collects what ended; listeners are called after the list is whole again.
  // Inside `erase_if` they would run while its elements are being moved.
  std::erase_if(lists.notices, [&](const PairingNotice& n) {
    auto held = held_request(host, id_of(n.request));
    // A notice ends when its request is no longer held, when the request's view has a "code", or
    // when time is up. Requested at 0 s and still without a code, it is kept at 9.9 s and ended at
    // 10 s.
    bool keep = held && !held->contains("code") && now < n.deadline;
    // The host's present view is preferred; the copy from the event serves when the request is
    // gone.
    if (!keep) ended.push_back(held ? std::move(*held) : n.request);
    return !keep;
  });
  for (Json& request : ended) announce(context, RelayEvent::Kind::notice_ended, std::move(request));
  std::vector<Json> paired;
  std::erase_if(lists.waiting, [&](const WaitingScreen& w) { return !keep_waiting_screen(w, now, host, paired); });
  for (Json& record : paired) announce(context, RelayEvent::Kind::paired, std::move(record));
}

}  // namespace

void notify_relay_listeners(RelayContext& context, const RelayEvent& event) {
  std::vector<std::shared_ptr<RelayListener>> copy;
  {
    std::lock_guard lock(context.listeners_mutex);
    // Copying the shared pointers keeps each listener alive during its call even if the list grows
    // meanwhile. A listener added during a round is first called in the next one.
    copy = context.relay_listeners;
  }
  for (const auto& listener : copy) (*listener)(event);
}

void notify_screen_change_listeners(RelayContext& context) {
  std::vector<std::shared_ptr<std::function<void()>>> copy;
  {
    std::lock_guard lock(context.listeners_mutex);
    copy = context.screen_listeners;
  }
  for (const auto& listener : copy) (*listener)();
}

bool keep_waiting_screen(const WaitingScreen& waiting, Clock::time_point now, rk::RemoteHost& host,
                         std::vector<Json>& announce_list) {
  auto found = rk::find_screen(host, id_of(waiting.record));
  if (!found) {
    // The host no longer knows the screen, so the copy made at pairing is the one record left to
    // announce.
    announce_list.push_back(waiting.record);
    return false;
  }
  // With a wait of 10 s, a key registered at 3 s ends the wait at the next sweep, and without a
  // key it ends at 10 s. Either way the host's current record is announced, not the older copy.
  if (!found->signing_key && now < waiting.deadline) return true;
  announce_list.push_back(rk::screen_to_json(*found));
  return false;
}

Task<void> forward_relay_events(std::weak_ptr<RelayContext> weak, BroadcastReceiver<rk::HostEvent> events,
                                BroadcastReceiver<rk::ScreenRenamed> renames, std::chrono::milliseconds key_wait) {
  Lists lists;
  lists.key_wait = key_wait;
  for (;;) {
    {
      // The strong pointer ends with this inner block, before the wait below, so a sleeping task
      // does not keep the context alive.
      auto context = weak.lock();
      if (!context) co_return;
      bool any = false;
      while (auto got = events.try_recv()) {
        any = true;
        if (got->value) on_host_event(*context, lists, *got->value);
      }
      while (auto got = renames.try_recv()) {
        any = true;
        // An item without a value does not say which screen was renamed, so the listeners are
        // merely told that the screens changed.
        if (got->value) on_renamed(*context, *got->value);
        else notify_screen_change_listeners(*context);
      }
      // Swept in busy rounds too, so a steady flow of events does not hold back a deadline.
      if (!lists.notices.empty() || !lists.waiting.empty()) sweep(*context, lists);
      // Goes round again until both channels are found empty, and only then waits.
      if (any) continue;
    }
    // Nothing new: wait until either channel has something, and at most a
    // sweep's time while something waits. The waits take nothing: what
    // came is taken at the top, so the wait that lost the race loses no
    // event.
    if (!lists.notices.empty() || !lists.waiting.empty())
      (void)co_await first_of(events.ready(), renames.ready(), sleep_for(kSweep));
    else
      (void)co_await first_of(events.ready(), renames.ready());
  }
}

}  // namespace ax
