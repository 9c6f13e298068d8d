#include "vq/machine_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/json_budget.hpp"
#include "common/json_scan.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "hubs/session_hubs.hpp"
#include "server/websocket.hpp"
#include "streams/session_run_stream.hpp"
#include "store/session_rows.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_checks.hpp"
#include "vq/session_mirror.hpp"
#include "vq/session_resume.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

Json unreachable(std::optional<std::string> message) {
  Json out{{"t", "machine"}, {"reachable", false}};
  if (message) out["message"] = std::move(*message);
  return out;
}

// Said once in the log, for a message or an entry (`what`) of the host's
// stream that can never be read: it is passed over.
void say_passed_over(const SessionHub& hub, std::string_view what, std::string_view text) {
  log_once("stream-unread:" + hub.session_id() + ":" + sha256_hex(text),
           fmt::format("{} of session {} from its host is passed over: what it holds would take more than {} MiB of "
                       "memory to read.",
                       what, hub.session_id(), TreeBudget::host().share_for(text.size()) >> 20));
}

// Where the entries of a message too large to read whole go.
struct EntriesTarget {
  std::weak_ptr<VqState> vq;
  std::shared_ptr<SessionHub> hub;
  const std::string& stream_id;
  std::uint64_t generation;
  std::string_view kind;  // the message's "t" as it stands in its text
  bool valid = true;      // the text is the one the host sent (valid UTF-8)
};

// `entries`, read within the budget as one message of the target's kind
// and applied; one too large is taken an entry at a time, and an entry
// that can never be read, or is not JSON, is passed over (said once, for
// one too large). The stream's close when no room came in time.
Task<std::optional<RefusalClose>> take_entries(const EntriesTarget& to, std::span<const std::string_view> entries) {
  std::string text = R"({"t":)" + std::string(to.kind) + R"(,"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) (text += i == 0 ? "" : ",") += entries[i];
  text += "]}";
  Result<BudgetedJson> reading = co_await read_json_in_budget(text);
  if (!reading && reading.error().code == "busy") co_return close_for_refusal(reading.error());
  if (!reading && entries.size() > 1) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (auto refused = co_await take_entries(to, entries.subspan(i, 1))) co_return refused;
    co_return std::nullopt;
  }
  if (!reading) {
    if (reading.error().code == "too_large") say_passed_over(*to.hub, "An entry", entries[0]);
    co_return std::nullopt;
  }
  auto vq = to.vq.lock();
  if (!vq || to.hub->link_generation() != to.generation) co_return std::nullopt;
  const std::string_view as_sent = to.valid ? std::string_view(text) : std::string_view();
  auto apply = [&vq, &to, &reading, as_sent] {
    apply_machine_stream_message(*vq, to.hub, to.stream_id, reading->value, as_sent);
  };
  co_await run_blocking(apply);
  co_return std::nullopt;
}

// A message of the host's stream whose tree would pass its share. A
// "history" or "entries" (an older host sends its whole history as one)
// is read a piece of its entries at a time, each about kHistoryPieceBytes
// of their text; any other message is said once and passed over, the
// stream going on (made again, it would only be sent the same again).
Task<std::optional<RefusalClose>> take_message_too_large(EntriesTarget to, std::string_view text) {
  const std::optional<std::string_view> kind = json_member_text(text, "t");
  const std::optional<std::string_view> entries = json_member_text(text, "entries");
  if (!kind || (*kind != R"("history")" && *kind != R"("entries")") || !entries || !entries->starts_with('[')) {
    say_passed_over(*to.hub, "A message", text);
    co_return std::nullopt;
  }
  to.kind = *kind;
  JsonElements items(*entries);
  std::vector<std::string_view> piece;
  std::size_t bytes = 0;
  for (std::optional<std::string_view> entry = items.next();; entry = items.next()) {
    if (!piece.empty() && (!entry || bytes + entry->size() > kHistoryPieceBytes)) {
      if (auto refused = co_await take_entries(to, piece)) co_return refused;
      piece.clear();
      bytes = 0;
    }
    if (!entry) break;
    piece.push_back(*entry);
    bytes += entry->size() + 1;
  }
  if (!items.whole()) say_passed_over(*to.hub, "The rest of a message", text);
  co_return std::nullopt;
}

}  // namespace

void install_machine_links(const std::shared_ptr<VqState>& vq) {
  auto hubs = vq->hubs();
  if (!hubs) return;
  std::weak_ptr<VqState> weak = vq;
  hubs->set_hooks(
      [weak](const std::string& session_id) {
        auto v = weak.lock();
        return v && session_keeps_link(*v, session_id);
      },
      [weak](std::shared_ptr<SessionHub> hub) {
        if (auto v = weak.lock()) start_machine_link(v, hub);
      },
      [weak](std::chrono::milliseconds d) -> Task<void> {
        auto v = weak.lock();
        if (v) co_await v->sleep(d);
      });
}

bool session_keeps_link(VqState& vq, const std::string& session_id) {
  auto session = get_session(vq.store(), session_id);
  if (!session) return false;
  return is_active_status(session->status) || session_has_running_tasks(vq, session_id);
}

void start_machine_link(const std::shared_ptr<VqState>& vq, const std::shared_ptr<SessionHub>& hub) {
  if (!vq || !hub) return;
  boost::asio::co_spawn(vq->executor(), connect_machine_link(vq, hub), boost::asio::detached);
}

Task<void> connect_machine_link(std::weak_ptr<VqState> weak, std::shared_ptr<SessionHub> hub) {
  const bool begun = hub->with_link([](HubLink& link) {
    if (link.socket || link.closed || link.connecting || link.removed) return false;
    link.connecting = true;
    link.sends_at_opening = link.turn_sends;
    link.send_open_at_opening = link.turn_sends_open > 0;
    return true;
  });
  if (!begun) co_return;
  auto vq = weak.lock();
  if (!vq) co_return;
  const std::string id = hub->session_id();
  struct Read {
    std::optional<Session> session;
    bool here = false;  // the session runs on this computer
    std::optional<std::string> removed;  // its machine was removed: the note's words
  };
  auto read = [&vq, &id] {
    Read r{get_session(vq->store(), id)};
    if (r.session) r.here = machine_is_this_computer(*vq, r.session->machine_id);
    if (r.session && !r.here) r.removed = removed_machine_note(*vq, r.session->machine_id);
    return r;
  };
  const Read found = co_await run_blocking(read);
  const std::optional<Session>& session = found.session;
  if (!session || !session->claude_session_id || session->claude_session_id->empty() || found.removed) {
    hub->with_link([](HubLink& link) { link.connecting = false; });
    if (found.removed) tell_machine_removed(*hub, *found.removed);
    co_return;
  }
  const std::string stream_id = *session->claude_session_id;
  MachineSocket opened = co_await open_machine_socket(
      vq, session->machine_id, "/ws/sessions/" + percent_encode_component(stream_id), false);
  if (!opened) {
    hub->with_link([&found](HubLink& link) {
      link.connecting = false;
      link.connected = false;
      link.loopback = found.here;
    });
    hub->broadcast(unreachable(opened.error()));
    schedule_machine_link_retry(vq, hub);
    co_return;
  }
  std::shared_ptr<WebSocketConnection> socket = *opened;
  struct Taken {
    bool closed = false;
    std::uint64_t generation = 0;
  };
  Taken taken = hub->with_link([&](HubLink& link) {
    link.connecting = false;
    if (link.closed || link.removed) return Taken{true, 0};
    link.socket = socket;
    link.follows = stream_id;
    link.connected = true;
    link.loopback = found.here;
    return Taken{false, link.generation};
  });
  if (taken.closed) {
    socket->close(1000, "");
    co_return;
  }
  hub->broadcast(Json{{"t", "machine"}, {"reachable", true}});
  boost::asio::co_spawn(vq->executor(), read_host_session_stream(vq, hub, socket, stream_id, taken.generation),
                        boost::asio::detached);
}

void schedule_machine_link_retry(const std::shared_ptr<VqState>& vq, const std::shared_ptr<SessionHub>& hub) {
  if (!vq || !hub) return;
  if (hub->with_link([](HubLink& link) { return link.retry_pending || link.closed || link.removed; })) return;
  std::weak_ptr<VqState> weak = vq;
  auto retry = [weak, hub]() -> Task<void> {
    auto v = weak.lock();
    if (!v) co_return;
    const std::string id = hub->session_id();
    auto check = [&v, &id, &hub]() -> bool {
      auto session = get_session(v->store(), id);
      if (!session) return false;
      return hub->watcher_count() > 0 || is_active_status(session->status) || session_has_running_tasks(*v, id);
    };
    const bool wanted = co_await run_blocking(check);
    if (!wanted) co_return;
    const bool mine = hub->with_link([](HubLink& link) {
      if (link.retry_pending || link.closed || link.removed) return false;
      link.retry_pending = true;
      return true;
    });
    if (!mine) co_return;
    co_await v->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kLinkRetryDelay));
    hub->with_link([](HubLink& link) { link.retry_pending = false; });
    v.reset();
    co_await connect_machine_link(weak, hub);
  };
  boost::asio::co_spawn(vq->executor(), std::move(retry), boost::asio::detached);
}

Task<void> read_host_session_stream(std::weak_ptr<VqState> weak, std::shared_ptr<SessionHub> hub,
                                    std::shared_ptr<WebSocketConnection> socket, std::string stream_id,
                                    std::uint64_t generation) {
  // A message that found no room in time ends the stream with why; the
  // link is made again as after any end, and the other host sends the
  // session anew.
  std::optional<RefusalClose> refused;
  for (;;) {
    std::optional<std::string> message = co_await socket->receive();
    if (!message) break;
    const bool valid = is_valid_utf8(*message);
    if (!valid) *message = decode_utf8_lossy(*message);
    // Within the host's budget for trees: a message that finds no room
    // waits for it, the socket read no further meanwhile; one that is not
    // JSON is passed over.
    Result<BudgetedJson> reading = co_await read_json_in_budget(*message);
    if (!reading && reading.error().code == "bad_json") continue;
    if (!reading && reading.error().code == "too_large") {
      refused = co_await take_message_too_large(EntriesTarget{weak, hub, stream_id, generation, {}, valid}, *message);
      if (refused) break;
      if (hub->link_generation() != generation) co_return;
      continue;
    }
    if (!reading) {
      refused = close_for_refusal(reading.error());
      break;
    }
    Json* parsed = &reading->value;
    if (hub->link_generation() != generation) co_return;
    if (is_run_partial(*parsed)) {
      relay_run_partial(*hub, *parsed);
      continue;
    }
    auto vq = weak.lock();
    if (!vq) co_return;
    if (json_member_or_null(*parsed, "t") == "ask") {
      // Answered with the session as this host keeps it.
      auto read = [&vq, &hub] { return get_session(vq->store(), hub->session_id()); };
      if (std::optional<Session> session = co_await run_blocking(read))
        co_await answer_machine_session_ask(vq, hub, std::move(*session), std::move(*parsed));
      continue;
    }
    // The entries' texts are found in the message as it came.
    const std::string_view text = valid ? std::string_view(*message) : std::string_view();
    auto apply = [&vq, &hub, &stream_id, parsed, text] {
      apply_machine_stream_message(*vq, hub, stream_id, *parsed, text);
    };
    co_await run_blocking(apply);
  }
  const bool current = hub->with_link([&](HubLink& link) {
    if (link.generation != generation || link.socket != socket) return false;
    link.socket.reset();
    link.connected = false;
    return true;
  });
  if (!current) co_return;
  if (refused) socket->close(refused->code, std::move(refused->reason));
  else socket->close(1000, "");
  hub->broadcast(unreachable(std::nullopt));
  if (auto vq = weak.lock()) schedule_machine_link_retry(vq, hub);
}

void send_to_machine_link(SessionHub& hub, const Json& value) {
  auto socket = hub.with_link([](HubLink& link) { return link.socket; });
  if (socket) socket->send_text(dump_compact(value));
}

void tell_machine_removed(SessionHub& hub, std::string note) {
  Json told = unreachable(note);
  if (hub.mark_machine_removed(std::move(note))) hub.broadcast(told);
}

}  // namespace ax
