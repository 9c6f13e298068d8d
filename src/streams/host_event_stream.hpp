// /ws/vq/events: the socket each window of the web client keeps to learn
// that something changed on the host. It sends "changed" (the sessions
// store's notices coalesced per burst: one message 150 ms after the first
// notice, with the first notice's kind; the machine list, the account, a
// page, the connectors list), "notice" (the host's notices; open notices only to the window they
// name), and "windows" (the open windows and their spaces). A window tells
// the host its space with {"t":"window",...}, which the host passes on to
// the desktop app ("window-space", and "spaces" when that list changed).
//
// Thread safety: HostEventHub may be used from any thread; each stream
// runs as one task on its socket's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/broadcast.hpp"
#include "common/json.hpp"
#include "needs/needs.hpp"
#include "shell/app_link.hpp"

namespace ax {

class SessionStore;
class WebSocketConnection;

inline constexpr std::chrono::milliseconds kChangedDelay{150};
inline constexpr std::int64_t kOpenNoticeMaxAgeMs = 60000;

// What a host event stream listens to besides the sessions store.
struct HostEventHub {
  HostEventHub(BroadcastChannel<Json> screen_events, AppLink* app_link, NowMs clock = wall_clock_ms)
      : events(std::move(screen_events)), app(app_link), now(std::move(clock)) {}
  // Notices and open events to every screen (the host's screen event
  // broadcast); an open event (`kind` "open-session", "open-page") goes only to the window it
  // names.
  BroadcastChannel<Json> events;
  // The desktop app link: the window table, "window-space" and "spaces",
  // the open event kept while no screen listened. May be null.
  AppLink* app;
  // The machine-list, account and connectors signals; the host's start-up
  // gives the shared state's.
  BroadcastChannel<int> machines{16};
  BroadcastChannel<int> account{16};
  BroadcastChannel<int> connectors{16};
  BroadcastChannel<std::string> pages{256};
  NowMs now;
};

// True unless the notice names a `window` text, the stream has a label,
// and the two differ.
bool notice_matches_window(const Json& notice, const std::optional<std::string>& window);
// An open event kept while no screen listened counts for 60 seconds.
bool is_fresh_open_event(std::chrono::steady_clock::time_point kept_at, std::chrono::steady_clock::time_point now);

// The stream's task body after the upgrade; ends when the screen closes the
// socket or the store's notice channel goes away.
Task<void> stream_host_events(std::shared_ptr<WebSocketConnection> socket, std::optional<std::string> window,
                              std::shared_ptr<SessionStore> store, std::shared_ptr<HostEventHub> hub);

}  // namespace ax
