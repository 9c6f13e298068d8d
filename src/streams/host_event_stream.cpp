/*
 * Runs one window's event socket. Store changes, the hub's broadcasts, window table changes and
 * the socket's own messages are pumped into one inbox, and a single loop takes them out in turn
 * and answers on the socket. Before that loop starts, an open event kept by the app link may be
 * sent directly. Store changes wait for a short delay so that a burst becomes one message; the
 * other kinds are handled as they come out. When the loop ends, the inbox and pumps are shut down
 * and the stream's row leaves the window table.
 */
#include "streams/host_event_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/request_guards.hpp"
#include "server/websocket.hpp"
#include "store/session_store.hpp"
#include "streams/socket_messages.hpp"
#include "streams/stream_inbox.hpp"

namespace ax {

// A notice is held back only on a definite mismatch: for a stream labelled "a", window "b" gives
// false, while a missing window or a number such as 3 gives true.
bool notice_matches_window(const Json& notice, const std::optional<std::string>& window) {
  if (!notice.is_object() || !window) return true;
  const Json* w = json_member(notice, "window");
  if (w == nullptr || !w->is_string()) return true;
  return w->get_ref<const std::string&>() == *window;
}

// The bound is strict, so an event kept for exactly 60000 ms is already too old. Steady time keeps
// changes of the wall clock out of the age.
bool is_fresh_open_event(std::chrono::steady_clock::time_point kept_at, std::chrono::steady_clock::time_point now) {
  return now - kept_at < std::chrono::milliseconds(kOpenNoticeMaxAgeMs);
}


// --- the stream ---------------------------------------------------------------

namespace {

using Kind = StreamEvent::Kind;

StreamEvent signal_event(std::string name, std::string arg = {}) {
  StreamEvent e;
  e.kind = Kind::signal;
  e.text = std::move(name);
  e.id = std::move(arg);
  return e;
}

// Stamps the notice at sending time, replacing any `id` and `at` it had: with now = 5000 they
// become "open-5000" and 5000. A notice that is not an object is wrapped unchanged.
Json fresh_open_notice(Json notice, std::int64_t now) {
  if (notice.is_object()) {
    notice["id"] = "open-" + std::to_string(now);
    notice["at"] = now;
  }
  return Json{{"t", "notice"}, {"notice", std::move(notice)}};
}

Json windows_message(const std::vector<WindowSpace>& list) {
  Json windows = Json::array();
  for (const auto& e : list) windows.push_back(Json{{"window", e.window}, {"space", e.space}});
  return Json{{"t", "windows"}, {"windows", std::move(windows)}};
}

// The events of links the person followed ("open-session", "open-page").
bool is_open_event(const Json& event) {
  return event.is_object() && json_field_to_text(event, "kind").starts_with("open-");
}

// Every change of the app's window table becomes one `windows` event.
Task<void> pump_window_list(AppLink* app, std::shared_ptr<StreamInbox> inbox, std::vector<WindowSpace> last) {
  auto& watch = app->windows().changes();
  for (;;) {
    try {
      co_await watch.wait_until([&](const std::vector<WindowSpace>& now) { return now != last; });
    } catch (const std::exception&) {
      co_return;  // stopped
    }
    // Reads the newest table, so several quick changes may give one event. The event carries no
    // list; the serving loop fetches it when it sends.
    last = watch.get();
    if (!inbox->push(StreamEvent{Kind::windows})) co_return;
  }
}

// Shared by all streams of the process, so each gets its own window table key; the first one given
// is 1.
std::atomic<std::uint64_t> stream_counter{0};

struct HostStream {
  std::shared_ptr<WebSocketConnection> socket;
  std::optional<std::string> window;
  std::shared_ptr<HostEventHub> hub;
  std::optional<std::uint64_t> stream_id;

  void send(const Json& v) { send_json_text(*socket, v); }

  Task<void> on_window_message(const std::string& text) {
    if (!hub->app || !window) co_return;
    auto read = co_await read_window_message(text);
    // Two layers: no value means the text is passed over silently, an error inside it is answered
    // with a refusal.
    if (!read) co_return;
    if (!*read) co_return socket_refusal(*socket, read->error());
    auto message = &**read;
    // The id is taken at the first accepted window message and kept, so later messages update the
    // same row. A stream that never sends one has no row to remove at its end.
    if (!stream_id) stream_id = ++stream_counter;
    hub->app->windows().set(*stream_id, *window, message->space);
    hub->app->publish_window_spaces();
    hub->app->send_shell_line("window-space",
                              Json{{"window", *window}, {"space", message->space}, {"name", message->name}});
    if (message->spaces.is_array()) hub->app->report_spaces(message->spaces);
  }
};

}  // namespace

Task<void> stream_host_events(std::shared_ptr<WebSocketConnection> socket, std::optional<std::string> window,
                              std::shared_ptr<SessionStore> store, std::shared_ptr<HostEventHub> hub) {
  if (!store || !hub) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  HostStream s{socket, std::move(window), hub, std::nullopt};
  // The open event kept while no screen listened goes to the first stream
  // that opens within a minute.
  if (hub->app) {
    auto kept = hub->app->take_pending_open_event();
    if (kept && is_fresh_open_event(kept->second, std::chrono::steady_clock::now()) &&
        notice_matches_window(kept->first, s.window))
      s.send(fresh_open_notice(std::move(kept->first), hub->now()));
  }

  auto inbox = std::make_shared<StreamInbox>(ex);
  StreamPumps pumps(ex);
  pump_store_changes(pumps, *store, inbox);
  pumps.pump(hub->machines.subscribe(), inbox, [](int) { return signal_event("machine"); });
  pumps.pump(hub->account.subscribe(), inbox, [](int) { return signal_event("account"); });
  pumps.pump(hub->connectors.subscribe(), inbox, [](int) { return signal_event("connectors"); });
  pumps.pump(hub->pages.subscribe(), inbox, [](const std::string& id) { return signal_event("pages", id); });
  // The table as it stands now is the starting point, so the pump reports only later differences
  // from it.
  if (hub->app) pumps.spawn(pump_window_list(hub->app, inbox, hub->app->windows().changes().get()));
  pumps.pump(hub->events.subscribe(), inbox, [](const Json& n) {
    StreamEvent e;
    // Open events get their own kind because they are stamped afresh when sent, while other
    // notices go out as they came.
    e.kind = is_open_event(n) ? Kind::open_notice : Kind::notice;
    e.value = n;
    return e;
  });
  boost::asio::co_spawn(ex, pump_socket(socket, inbox), boost::asio::detached);


  std::optional<std::string> pending_kind;
  std::chrono::steady_clock::time_point due{};
  for (bool serving = true; serving;) {
    std::optional<std::chrono::milliseconds> limit;
    if (pending_kind) {
      auto now = std::chrono::steady_clock::now();
      // Rounded up so the wait does not end before `due`: 0.4 ms left waits 1 ms, not 0.
      limit = due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
    }
    auto popped = co_await inbox->pop(limit);
    if (popped.status == PopStatus::timed_out) {
      s.send(Json{{"t", "changed"}, {"kind", *pending_kind}});
      pending_kind.reset();
      continue;
    }
    if (popped.status == PopStatus::closed) break;
    StreamEvent& e = *popped.value;
    // (No co_await inside a switch: g++ 12 mishandles it.)
    if (e.kind == Kind::socket_message) {
      co_await s.on_window_message(e.text);
      continue;
    }
    switch (e.kind) {
      case Kind::socket_closed:
      case Kind::store_closed:
        serving = false;
        break;
      case Kind::store_change:
        // Later changes neither move the deadline nor replace the kind: with a first change at 0
        // ms and another at 100 ms, the next wait is 50 ms and one message goes out at about 150
        // ms.
        if (!pending_kind) {
          pending_kind = e.text;
          due = std::chrono::steady_clock::now() + kChangedDelay;
        }
        break;
      // Signals skip the delay that store changes get; only "pages" carries an id.
      case Kind::signal:
        if (e.text == "pages") s.send(Json{{"t", "changed"}, {"kind", "pages"}, {"id", e.id}});
        else s.send(Json{{"t", "changed"}, {"kind", e.text}});
        break;
      case Kind::notice:
        if (notice_matches_window(e.value, s.window)) s.send(Json{{"t", "notice"}, {"notice", e.value}});
        break;
      case Kind::open_notice:
        if (notice_matches_window(e.value, s.window)) s.send(fresh_open_notice(std::move(e.value), hub->now()));
        break;
      case Kind::windows:
        if (hub->app) s.send(windows_message(hub->app->window_spaces()));
        break;
      default:
        break;
    }
  }
  inbox->close();
  pumps.stop();
  // The row is removed before publishing, so the published list no longer counts this stream.
  if (s.stream_id && hub->app) {
    hub->app->windows().remove(*s.stream_id);
    hub->app->publish_window_spaces();
  }
}

}  // namespace ax
