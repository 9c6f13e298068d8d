#include "lumenpost/event_stream.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/async_signal.hpp"
#include "common/digest.hpp"
#include "common/first_of.hpp"
#include "common/json_budget.hpp"
#include "common/json_fields.hpp"
#include "common/json_scan.hpp"
#include "common/log.hpp"
#include "common/spawned_task.hpp"
#include "common/text.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/product_connect.hpp"
#include "lumenpost/event_deliveries.hpp"
#include "lumenpost/event_notes.hpp"
#include "lumenpost/event_settings.hpp"
#include "lumenpost/lumenpost_client.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost/wait_records.hpp"
#include "lumenpost/wait_texts.hpp"
#include "remote_kit/socket.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
using remote_kit::SocketMessage;

constexpr int kFirstBackoff = 2;
constexpr int kLongestBackoff = 60;
constexpr int kLongestWaitAfterClose = 5;
// How long the stream's handshake may take before the attempt counts as
// failed (the service is then as unreachable as when it refuses).
constexpr std::chrono::seconds kOpenLimit{30};

const std::string kPing = R"({"type":"ping"})";

// Ends the outgoing queue when the connection's scope ends, however it
// ends (an abort included), so that its writer sends what is queued, then
// lets the socket go.
struct QueueCloser {
  LinkSender queue;
  ~QueueCloser() {
    if (queue) queue->close();
  }
};

// Moves the queued messages to the socket in order; a close message is
// the last.
Task<void> write_link_messages(LinkSender queue, remote_kit::SocketSender socket) {
  for (;;) {
    Popped<LinkOutgoing> next = co_await queue->pop();
    if (next.status != PopStatus::item) co_return;
    LinkOutgoing& message = *next.value;
    if (message.close_code) {
      socket.send(SocketMessage::close(*message.close_code, std::move(message.text)));
      co_return;
    }
    if (!socket.send(SocketMessage::text(std::move(message.text)))) co_return;
  }
}

std::optional<std::string> token_of(const AccessTokenOutcome& outcome) {
  if (const auto* token = std::get_if<ConnectorToken>(&outcome)) return token->access_token;
  return std::nullopt;
}

int doubled(int backoff) { return std::min(backoff * 2, kLongestBackoff); }

Task<void> wait_seconds(int seconds) { co_await sleep_for(std::chrono::seconds(seconds)); }

void clear_sender(EventLinkState& state, const std::string& space, const LinkSender& mine) {
  std::lock_guard lock(state.links_mu);
  auto it = state.links.find(space);
  if (it != state.links.end() && (!mine || it->second.sender == mine)) it->second.sender.reset();
}

// The task handle of the space's entry when the link task starts (its
// starter holds the links lock until the entry is in); none when it runs
// without one.
const SpawnedTask* own_entry(EventLinkState& state, const std::string& space) {
  std::lock_guard lock(state.links_mu);
  auto it = state.links.find(space);
  return it != state.links.end() ? it->second.task.get() : nullptr;
}

// Whether the space's entry is still this task's: a link stopped from
// outside (its entry removed or replaced) leaves the space alone while it
// unwinds.
bool still_own(EventLinkState& state, const std::string& space, const SpawnedTask* own) {
  if (own == nullptr) return true;
  std::lock_guard lock(state.links_mu);
  auto it = state.links.find(space);
  return it != state.links.end() && it->second.task.get() == own;
}

bool space_has_outbox(EventLinkState& state, const std::string& space) {
  auto lock = state.lock_tables();
  return !entries_of_space(state.tables().outbox, space).empty();
}

// The "refused" ids of a "ready" leave the records; their sessions are
// told.
Task<void> drop_refused_subscriptions(std::shared_ptr<EventLinkState> state, const Json& message) {
  const Json* refused = json_member(message, "refused");
  std::vector<std::string> ids = refused != nullptr && refused->is_array() ? json_array_strings(*refused)
                                                                           : std::vector<std::string>{};
  if (ids.empty()) co_return;
  std::vector<std::string> sessions;
  {
    auto lock = state->lock_tables();
    auto& subs = state->tables().subs;
    for (const std::string& id : ids) {
      auto it = subs.find(id);
      if (it == subs.end()) continue;
      sessions.push_back(json_string_field(it->second, "session"));
      subs.erase(it);
    }
  }
  co_await save_event_link_state(*state);
  for (const std::string& session : sessions) announce_session_change(*state, session);
}

// What a delivery too large to read says of itself that its outcome needs:
// its id, subscription, kind and reason (a name given twice read as the
// reader reads it, its last value) and its session's id; none when the
// text is no delivery.
std::optional<Json> unread_delivery(std::string_view text) {
  std::optional<Json> frame = skim_json_members(text, {"type", "id", "subscription", "kind", "reason"});
  const Json* id = frame ? json_member(*frame, "id") : nullptr;
  if (id == nullptr || !id->is_string() || json_string_field(*frame, "type") != "delivery") return std::nullopt;
  const std::optional<std::string_view> session = json_member_text(text, "session");
  if (std::optional<Json> named = session ? skim_json_members(*session, {"id"}) : std::nullopt)
    (*frame)["session"] = std::move(*named);
  return frame;
}

// One connection's life: what it reads, with its outgoing queue and token.
struct Connection {
  std::shared_ptr<EventLinkState> state;
  std::string space;
  LinkSender out;
  std::string token;
  int* backoff;

  bool queue(std::string text) { return out->push(LinkOutgoing{std::move(text), std::nullopt}); }

  void queue_auth() { queue(dump_compact(Json{{"type", "auth"}, {"token", token}})); }

  Task<void> tick() {
    queue(kPing);
    AccessTokenOutcome outcome = co_await product_access_token(state->connectors(), space, std::string(kLumenpostService));
    if (auto fresh = token_of(outcome); fresh && *fresh != token) {
      token = *fresh;
      queue_auth();
    }
  }

  // A message whose tree would pass its share, which the service would
  // only send again on a new stream: said once in the log and passed over,
  // a delivery acknowledged so that it is not delivered again, and its
  // outcome recorded as failed with what the log says (a note has none).
  Task<void> pass_over(std::string_view text) {
    std::optional<Json> delivery = unread_delivery(text);
    const std::string id = delivery ? json_string_field(*delivery, "id") : std::string();
    const std::string sentence =
        fmt::format("{} of LumenPost in the space {} is passed over: what it holds would take more than {} MiB "
                    "of memory to read.",
                    delivery ? "A delivery (" + id + ")" : std::string("A message"), space,
                    TreeBudget::host().share_for(text.size()) >> 20);
    log_once("lumenpost-unread:" + space + ":" + sha256_hex(text), sentence);
    if (!delivery) co_return;
    send_delivery_ack(*state, space, id);
    if (json_string_field(*delivery, "kind") == "note") co_return;
    co_await record_delivery_outcome(state, space, std::move(*delivery), "failed", sentence);
  }

  // Nullopt once taken (or passed over, not being JSON or too large to
  // read); the stream's close for one that found no room in time.
  Task<std::optional<RefusalClose>> take(std::string text) {
    // Within the host's budget for trees: a message that finds no room
    // waits for it, the stream read no further meanwhile.
    Result<BudgetedJson> reading = co_await read_json_in_budget(text);
    if (!reading && reading.error().code == "too_large") {
      co_await pass_over(text);
      co_return std::nullopt;
    }
    if (!reading && reading.error().code != "bad_json") co_return close_for_refusal(reading.error());
    if (!reading) co_return std::nullopt;
    Json* parsed = &reading->value;
    if (!parsed->is_object()) co_return std::nullopt;
    const Json* type_member = json_member(*parsed, "type");
    if (type_member == nullptr || !type_member->is_string()) co_return std::nullopt;
    const std::string type = type_member->get<std::string>();
    if (type == "ready") {
      *backoff = kFirstBackoff;
      set_space_status(*state, space, Json{{"state", "connected"}, {"error", nullptr}, {"at", state->now_ms()}});
      co_await drop_refused_subscriptions(state, *parsed);
      co_await flush_space_outbox(state, space);
    } else if (type == "delivery") {
      co_await take_stream_delivery(state, space, std::move(*parsed));
    } else if (type == "missed") {
      co_await take_missed_message(state, space, std::move(*parsed));
    } else if (type == "paused") {
      co_await apply_paused_message(state, space, std::move(*parsed));
    } else if (type == "resumed") {
      set_space_status(*state, space, Json{{"paused", nullptr}});
      announce_space_sessions(*state, space);
    } else if (type == "expired") {
      co_await forget_space_token(state->connectors(), space);
      AccessTokenOutcome outcome =
          co_await product_access_token(state->connectors(), space, std::string(kLumenpostService));
      if (auto fresh = token_of(outcome)) {
        token = *fresh;
        queue_auth();
      }
    } else if (type == "released") {
      co_await mark_released_subscriptions(state, space, std::move(*parsed));
    }
    co_return std::nullopt;
  }
};

// Reads the open stream until it closes; the close code when the peer
// sent one.
Task<std::optional<std::uint16_t>> serve_stream(Connection& c, remote_kit::SocketReceiver& incoming) {
  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Doorbell>(ex);
  incoming.also_ring(bell);
  const auto period = std::chrono::seconds(events_ping_seconds());
  auto next_tick = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (std::optional<SocketMessage> message = incoming.try_take()) {
      if (message->is_close()) co_return message->code;
      // A binary frame is read as text, invalid UTF-8 replaced.
      std::string text = message->is_binary() ? decode_utf8_lossy(message->data) : std::move(message->data);
      if (std::optional<RefusalClose> refused = co_await c.take(text)) {
        // Closed with why; the stream is opened again as after any close,
        // and what was not taken is delivered again.
        c.out->push(LinkOutgoing{std::move(refused->reason), refused->code});
        co_return refused->code;
      }
      continue;
    }
    if (incoming.ended()) co_return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick += period;  // a late timer owes its ticks, one after the other
      co_await c.tick();
      continue;
    }
    co_await bell->wait(std::chrono::ceil<std::chrono::milliseconds>(next_tick - now));
  }
}

Task<remote_kit::KitResult<remote_kit::OpenedSocket>> open_stream(std::string url, std::string token) {
  remote_kit::HeaderPairs headers{{"Authorization", "Bearer " + token}};
  auto opening = remote_kit::connect_websocket(std::move(url), std::move(headers), {});
  auto late = sleep_for(kOpenLimit);
  auto raced = co_await first_of(std::move(opening), std::move(late));
  if (raced.index() == 1) co_return std::unexpected(std::string("the stream did not open in time"));
  co_return std::move(std::get<0>(raced));
}

}  // namespace

void set_space_status(EventLinkState& state, const std::string& space, const Json& members) {
  auto lock = state.lock_tables();
  Json& status = state.tables().space_status[space];
  if (!status.is_object()) status = Json::object();
  for (const auto& [key, value] : members.items()) status[key] = value;
}

Json space_status(EventLinkState& state, const std::string& space) {
  auto lock = state.lock_tables();
  const auto& statuses = state.tables().space_status;
  auto it = statuses.find(space);
  return it == statuses.end() ? Json::object() : it->second;
}

void send_delivery_ack(EventLinkState& state, const std::string& space, const std::string& id) {
  send_to_space_link(state, space, Json{{"type", "ack"}, {"id", id}});
}

Task<void> apply_paused_message(std::shared_ptr<EventLinkState> state, std::string space, Json message) {
  const std::string reason = json_string_field(message, "reason");
  if (reason == "space") {
    Json paused = Json{{"by", json_member_or_null(message, "by")}, {"at", json_member_or_null(message, "at")}};
    set_space_status(*state, space, Json{{"paused", std::move(paused)}});
    announce_space_sessions(*state, space);
    co_return;
  }
  if (reason != "loop_hour" && reason != "loop_day") co_return;
  const std::string id = json_string_field(message, "subscription");
  std::optional<std::string> session;
  {
    auto lock = state->lock_tables();
    auto& subs = state->tables().subs;
    if (auto it = subs.find(id); it != subs.end() && it->second.is_object()) {
      it->second["state"] = "paused";
      it->second["pausedReason"] = reason;
      session = json_string_field(it->second, "session");
    }
  }
  co_await save_event_link_state(*state);
  if (session) announce_session_change(*state, *session);
}

Task<void> run_lumenpost_link(std::shared_ptr<EventLinkState> state, std::string space) {
  const std::string service(kLumenpostService);
  // The task may start inside its starter, which holds the links lock
  // until the entry is in: it reads its entry only once it runs on its own.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const SpawnedTask* own = own_entry(*state, space);
  auto status = [&](const Json& members) {
    if (still_own(*state, space, own)) set_space_status(*state, space, members);
  };
  int backoff = kFirstBackoff;
  for (;;) {
    if (!still_own(*state, space, own)) co_return;
    if (!co_await lumenpost_connected(state->connectors(), space)) {
      status(Json{{"state", "ended"}});
      co_return;
    }
    if (!space_has_outbox(*state, space) && held_subscription_ids(*state, space).empty()) {
      status(Json{{"state", "idle"}});
      std::lock_guard lock(state->links_mu);
      if (auto it = state->links.find(space); it != state->links.end() && (!own || it->second.task.get() == own)) {
        it->second.sender.reset();
        state->links.erase(it);
      }
      co_return;
    }
    AccessTokenOutcome outcome = co_await product_access_token(state->connectors(), space, service);
    if (std::holds_alternative<NoGrant>(outcome)) {
      // Its stop of this link comes from a task of its own.
      asio::co_spawn(state->executor(), on_event_connector_changed(state, space), asio::detached);
      co_return;
    }
    if (const auto* error = std::get_if<Error>(&outcome)) {
      status(Json{{"state", "offline"}, {"error", error->message}});
      co_await wait_seconds(backoff);
      backoff = doubled(backoff);
      continue;
    }
    const std::string token = std::get<ConnectorToken>(outcome).access_token;
    auto opened = co_await open_stream(event_stream_url(space), token);
    if (!opened) {
      if (opened.error().find(" 401") != std::string::npos) co_await forget_space_token(state->connectors(), space);
      status(Json{{"state", "offline"}, {"error", std::string(kLumenpostUnreachable)}});
      co_await wait_seconds(backoff);
      backoff = doubled(backoff);
      continue;
    }

    QueueCloser closer{std::make_shared<AsyncQueue<LinkOutgoing>>(state->executor())};
    auto writer = spawn_task(state->executor(), write_link_messages(closer.queue, std::move(opened->sender)));
    remote_kit::SocketReceiver incoming = std::move(opened->incoming);
    {
      std::lock_guard lock(state->links_mu);
      if (auto it = state->links.find(space); it != state->links.end()) it->second.sender = closer.queue;
    }
    Connection c{state, space, closer.queue, token, &backoff};
    send_hold(*state, space);
    std::optional<std::uint16_t> code = co_await serve_stream(c, incoming);

    clear_sender(*state, space, closer.queue);
    closer.queue->push(LinkOutgoing{"", 1000});
    if (code == 4401) co_await forget_space_token(state->connectors(), space);
    if (code == 4403 || code == 4404) {
      const std::string sentence(code == 4403 ? kLinkEndedNotMember : kLinkEndedTeamGone);
      status(Json{{"state", "ended"}, {"error", sentence}});
      co_await end_lumenpost_connection(state->connectors(), space, sentence);
      asio::co_spawn(state->executor(), on_event_connector_changed(state, space), asio::detached);
      co_return;
    }
    status(Json{{"state", "offline"}});
    closer.queue->close();
    co_await wait_seconds(std::min(backoff, kLongestWaitAfterClose));
    backoff = doubled(backoff);
  }
}

}  // namespace ax
