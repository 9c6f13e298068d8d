#include "streams/session_event_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "hubs/session_hubs.hpp"
#include "server/websocket.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "streams/stream_inbox.hpp"
#include "tasks/stored_tasks.hpp"

namespace ax {

namespace {

using Kind = StreamEvent::Kind;

struct Snapshot {
  std::optional<Json> summary;  // none: may not be shown
  std::string history;         // the message's text
  Json tasks;
};

// {"t":"history","entries":[...],"earlier":n} with the entries' stored
// texts put in as they are: the same bytes as the message written from
// the parsed entries. A stored text a screen could not read inside it is
// not among them (load_last_session_entry_texts).
std::string history_message(const std::vector<std::string>& entries, std::int64_t earlier) {
  std::string out = R"({"t":"history","entries":)";
  append_entry_texts_array(out, entries);
  out += R"(,"earlier":)";
  out += std::to_string(earlier);
  out += '}';
  return out;
}

// The list's summary of the stored session, or none when it is gone or
// its record is not one the screens are shown (the list leaves it out).
std::optional<Json> read_summary(SessionStore& store, const std::string& id, const SessionStreamServices& services) {
  auto stored = get_shown_session_json(store, id);
  if (!stored) return std::nullopt;
  return services.summarize ? services.summarize(*stored) : *stored;
}

Snapshot read_snapshot(SessionStore& store, const std::string& id, const SessionStreamServices& services) {
  Snapshot s;
  std::string account = services.account_id ? services.account_id() : std::string();
  auto record = get_session(store, id);
  bool visible = record && (!record->owner || record->owner->empty() || *record->owner == account);
  if (!visible) return s;
  s.summary = read_summary(store, id, services);
  if (!s.summary) return s;
  s.history = history_message(load_last_session_entry_texts(store, id, kNewestEntries).texts,
                              count_earlier_session_entries(store, id));
  auto text = get_store_kv(store, stored_tasks_key(id));
  s.tasks = build_tasks_message(read_stored_tasks(text.value_or("")));
  return s;
}

}  // namespace

Task<void> stream_session_socket(std::shared_ptr<WebSocketConnection> socket, std::string session_id,
                                 SessionStreamServices services) {
  if (!services.store || !services.hubs) co_return;
  auto store = services.store;
  // The store's changes are followed before the snapshot is read, so a
  // change (a deletion among them) made while it is read is not missed.
  auto ex = co_await boost::asio::this_coro::executor;
  auto inbox = std::make_shared<StreamInbox>(ex);
  StreamPumps pumps(ex);
  pump_store_changes(pumps, *store, inbox);
  auto read = [store, session_id, &services] { return read_snapshot(*store, session_id, services); };
  Snapshot snap = co_await run_blocking(std::move(read));
  if (!snap.summary) {
    inbox->close();
    pumps.stop();
    send_json_text(*socket, Json{{"t", "error"}, {"code", "not_found"}, {"message", "No such session."}});
    socket->close(4404, "");
    co_return;
  }
  send_json_text(*socket, Json{{"t", "session"}, {"session", std::move(*snap.summary)}});
  socket->send_text(std::move(snap.history));
  send_json_text(*socket, snap.tasks);
  auto hub = services.hubs->get_or_make_session_hub(session_id);
  std::optional<Json> run = hub->run_value();
  if (run) send_json_text(*socket, Json{{"t", "run"}, {"run", *run}});
  if (auto removed = hub->machine_removed())
    send_json_text(*socket, Json{{"t", "machine"}, {"reachable", false}, {"message", *removed}});
  else if (auto reach = hub->reachable())
    send_json_text(*socket, Json{{"t", "machine"}, {"reachable", *reach}});
  // A screen that joins while an answer streams starts from its text so far.
  std::uint64_t partial_sent = 0;
  if (run && json_member_or_null(*run, "state") == "busy")
    if (SharedText text = hub->partial_after(partial_sent)) socket->send_shared(std::move(text));

  std::uint64_t watcher = hub->add_watcher([inbox](const Json& message) {
    StreamEvent e;
    e.kind = Kind::hub_message;
    e.value = message;
    return inbox->push(std::move(e));
  });
  services.hubs->start_machine_link(hub);
  boost::asio::co_spawn(ex, pump_socket(socket, inbox), boost::asio::detached);

  for (bool serving = true; serving;) {
    auto popped = co_await inbox->pop();
    if (popped.status != PopStatus::item) break;
    StreamEvent& e = *popped.value;
    // (No co_await inside a switch: g++ 12 mishandles it. What the screen
    // sends is dropped.)
    if (e.kind == Kind::socket_closed || e.kind == Kind::store_closed) {
      serving = false;
    } else if (e.kind == Kind::hub_message && is_partial_wake(e.value)) {
      // Wakes that queued up behind a slow screen send the newest text once.
      if (SharedText text = hub->partial_after(partial_sent)) socket->send_shared(std::move(text));
    } else if (e.kind == Kind::hub_message) {
      send_json_text(*socket, e.value);
    } else if (e.kind == Kind::store_change && e.text == "session" && e.id == session_id) {
      auto load = [store, session_id, &services] { return read_summary(*store, session_id, services); };
      auto summary = co_await run_blocking(std::move(load));
      if (summary) send_json_text(*socket, Json{{"t", "session"}, {"session", std::move(*summary)}});
      else send_json_text(*socket, Json{{"t", "deleted"}});
    }
  }
  inbox->close();
  pumps.stop();
  hub->remove_watcher(watcher);
  services.hubs->start_idle_check(hub);
}

}  // namespace ax
