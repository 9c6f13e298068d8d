// The link with the desktop app, over the host's standard input and output.
//
// When the desktop app starts the host (PELORCAST_SHELL=1) it keeps the
// host's standard streams as a private channel. Host lines go out as
// "PELORCAST_SHELL {json}" on standard output, the app's lines come in as
// "VQ_SHELL {json}" on standard input. A host request carries an `id`
// ("s1", "s2", ... in the order they are made) and waits, within its time
// limit, for the app line whose `re` names it.
//
// Thread safety: every member may be used from any thread; each piece of
// state has a lock of its own, held only while it is read or replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/reply_slot.hpp"

namespace ax {

// Which space one screen inside an app window shows.
struct WindowEntry {
  std::uint64_t connection = 0;
  std::string window;  // a window label
  std::string space;   // a space id
};

struct WindowSpace {
  std::string window;
  std::string space;
  bool operator==(const WindowSpace&) const = default;
};

// The window table: one entry per screen connection inside an app window,
// with a change channel screens watch.
class WindowRegistry {
 public:
  void set(std::uint64_t connection, std::string window, std::string space);
  void remove(std::uint64_t connection);
  // Latest assignment of each window wins; oldest first.
  std::vector<WindowSpace> window_spaces() const;
  // The last published list; waiters wake on each publish.
  Watch<std::vector<WindowSpace>>& changes() { return changes_; }

 private:
  mutable std::mutex mu_;
  std::vector<WindowEntry> entries_;
  Watch<std::vector<WindowSpace>> changes_;
};

using ShellLineWriter = std::function<void(std::string_view line)>;
// The space of the session or page an open event names, if known.
using SpaceLookup = std::function<std::optional<std::string>(const Json& event)>;

constexpr std::string_view kAppOnlyMessage = "Only the Pelorcast app can do that.";
constexpr std::string_view kAppNoAnswerMessage = "The Pelorcast app did not answer.";

class AppLink {
 public:
  // `shell`: the desktop app is at the other end. `events`: the screens'
  // event broadcast. `writer` writes one whole line (default: standard
  // output under its lock).
  AppLink(bool shell, BroadcastChannel<Json> events, ShellLineWriter writer = {});

  bool shell() const { return shell_; }

  // Sends a request and waits for its answer at most `limit`.
  Task<Result<Json>> ask_app(std::string op, Json fields, std::chrono::milliseconds limit);
  // A line that awaits no answer; nothing when the app is not there.
  void send_shell_line(std::string_view op, Json fields);
  // One line of standard input, in order. Never throws.
  void handle_app_line(std::string_view line);

  Json app_update_status() const;

  WindowRegistry& windows() { return windows_; }
  std::vector<WindowSpace> window_spaces() const { return windows_.window_spaces(); }
  void publish_window_spaces();

  // A screen's list of spaces: sent on as "spaces" when it differs from the
  // last one sent.
  void report_spaces(const Json& spaces);

  // Opens a link the person followed: picks a window, focuses it and puts
  // the open event on the event broadcast. The chosen window, if any.
  std::optional<std::string> open_link_in_app(std::string_view link, std::optional<std::string> front);
  // The open event kept while no screen listened, with when it was kept.
  std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> pending_open_event() const;
  // The kept open event, emptying the slot (the first screen that opens
  // takes it).
  std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> take_pending_open_event();

  void set_space_lookup(SpaceLookup lookup);

  // Requests still waiting for their answer (for tests and diagnostics).
  std::size_t pending_requests() const;

 private:
  void write_line(const Json& object);

  const bool shell_;
  BroadcastChannel<Json> events_;
  ShellLineWriter writer_;

  mutable std::mutex requests_mu_;
  std::uint64_t counter_ = 0;
  std::map<std::string, ReplySender<Json>, std::less<>> pending_;

  mutable std::mutex update_mu_;
  std::optional<Json> update_status_;

  mutable std::mutex open_mu_;
  std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> pending_open_;

  mutable std::mutex spaces_mu_;
  Json last_spaces_;

  mutable std::mutex lookup_mu_;
  SpaceLookup lookup_;

  WindowRegistry windows_;
};

// The open event a link names: pelorcast://session/<id>,
// pelorcast://page/<id>[?v=N] or http(s)://…/p/<id>[?v=N]; none otherwise.
std::optional<Json> parse_app_link(std::string_view link);

// "main", or "w" and 1 to 4 decimal digits.
bool is_window_label(std::string_view text);

}  // namespace ax
