/*
 * Maintains the local records of subscriptions and derives from them what the event stream and the
 * screens are told. Records are built from the service's own form, and the ids still held here go
 * out in a "hold" message. Outcomes wait in an outbox until their acknowledgement has been queued
 * on the space's stream, and only then leave it. When a space loses its connection, its link is
 * stopped and its records and outbox entries are dropped. Functions that take the link state lock
 * its tables themselves; those that take a table or map rely on the caller's lock.
 */
#include "lumenpost/wait_records.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/host_name.hpp"
#include "common/json_fields.hpp"
#include "common/version.hpp"
#include "lumenpost/lumenpost_client.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost/wait_texts.hpp"

namespace ax {

namespace {

constexpr std::size_t kSummaryCards = 40;

// The member's value, or `absent` when the record has no such member (a
// member that is null stays null).
Json member_or(const Json& record, std::string_view key, Json absent) {
  const Json* m = record.is_object() ? json_member(record, key) : nullptr;
  return m != nullptr ? *m : std::move(absent);
}

bool is_true(const Json& record, std::string_view key) {
  const Json* m = record.is_object() ? json_member(record, key) : nullptr;
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

}  // namespace

// A missing or non-integer time counts as 0, which sorts the record ahead of the dated ones.
std::int64_t record_created_at(const Json& record) {
  const Json* m = record.is_object() ? json_member(record, "createdAt") : nullptr;
  if (m == nullptr) return 0;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_unsigned() && m->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
  return 0;
}

// The pointers lead into the table, so the caller must hold the tables' lock for as long as it
// uses them.
std::vector<const Json*> records_of_session(const EventTables& tables, std::string_view session_id) {
  std::vector<const Json*> records;
  for (const auto& [id, record] : tables.subs)
    if (json_string_field(record, "session") == session_id) records.push_back(&record);
  // Stable, so equal times stay in id order: a, b and c with times 5, 0 and 5 come out as b, a, c.
  std::stable_sort(records.begin(), records.end(),
                   [](const Json* a, const Json* b) { return record_created_at(*a) < record_created_at(*b); });
  return records;
}

// Returns copies, which callers may go on using after they release the lock.
std::vector<std::pair<std::string, Json>> entries_of_space(const std::map<std::string, Json>& map,
                                                           std::string_view space) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [key, record] : map)
    if (json_string_field(record, "space") == space) out.emplace_back(key, record);
  return out;
}

std::vector<std::pair<std::string, std::string>> subscriptions_of_session(const std::map<std::string, Json>& map,
                                                                          std::string_view session_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, record] : map)
    if (json_string_field(record, "session") == session_id) out.emplace_back(key, json_string_field(record, "space"));
  return out;
}

void record_subscription(EventLinkState& state, const Json& service_record, const std::string& space,
                         const std::string& session_id, std::int64_t now) {
  const std::string id = json_string_field(service_record, "id");
  // Without an id there is no key to store the record under, so it is ignored.
  if (id.empty()) return;
  Json record = Json::object();
  record["id"] = id;
  record["space"] = space;
  record["session"] = session_id;
  // Anything other than "wait", a missing kind included, is stored as "subscribe".
  record["kind"] = json_string_field(service_record, "kind") == "wait" ? "wait" : "subscribe";
  record["label"] = wait_summary_line(service_record);
  record["plain"] = wait_plain_sentence(service_record);
  record["why"] = member_or(service_record, "why", nullptr);
  record["expiresAt"] = member_or(service_record, "expiresAt", nullptr);
  // Only a missing `createdAt` is replaced by the caller's time; one that is null is kept as null.
  record["createdAt"] = member_or(service_record, "createdAt", now);
  record["state"] = member_or(service_record, "state", "armed");
  record["pausedReason"] = member_or(service_record, "pausedReason", nullptr);
  record["wakesTotal"] = member_or(service_record, "wakesTotal", 0);
  record["limits"] = member_or(service_record, "limits", nullptr);
  auto lock = state.lock_tables();
  auto& subs = state.tables().subs;
  // "elsewhere" is a mark set on this computer, and the new record is built without it. If it were
  // not carried over, the next listing would bring a released id back into the hold message.
  if (auto it = subs.find(id); it != subs.end() && is_true(it->second, "elsewhere")) record["elsewhere"] = true;
  subs[id] = std::move(record);
}

// Leaves out records marked "elsewhere", so a subscription released from this computer is not
// claimed again.
std::vector<std::string> held_subscription_ids(EventLinkState& state, const std::string& space) {
  std::vector<std::string> out;
  auto lock = state.lock_tables();
  for (const auto& [id, record] : state.tables().subs)
    if (json_string_field(record, "space") == space && !is_true(record, "elsewhere")) out.push_back(id);
  return out;  // the map keeps them in byte order
}

// Carries the full list of ids each time, not a difference, so a removal shows simply as an id
// that is no longer there.
Json hold_message(EventLinkState& state, const std::string& space) {
  Json client = Json::object();
  client["name"] = "pelorcast";
  client["version"] = kVersion;
  client["computer"] = event_computer_name(computer_name());
  Json message = Json::object();
  message["type"] = "hold";
  message["subscriptions"] = held_subscription_ids(state, space);
  message["client"] = std::move(client);
  return message;
}

bool send_hold(EventLinkState& state, const std::string& space) {
  return send_to_space_link(state, space, hold_message(state, space));
}

Task<void> mark_released_subscriptions(std::shared_ptr<EventLinkState> state, std::string space, Json message) {
  std::vector<std::string> ids;
  if (const Json* list = json_member(message, "subscriptions"); list != nullptr && list->is_array()) {
    for (const Json& id : *list)
      if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  {
    auto lock = state->lock_tables();
    auto& subs = state->tables().subs;
    for (const std::string& id : ids) {
      auto it = subs.find(id);
      // Marked, not erased: the session still lists the record, but `held_subscription_ids` passes
      // over it. Ids without a record here are skipped.
      if (it != subs.end() && it->second.is_object()) it->second["elsewhere"] = true;
    }
  }
  co_await save_event_link_state(*state);
  announce_space_sessions(*state, space);
}

void announce_space_sessions(EventLinkState& state, const std::string& space) {
  // A set, so a session with several records in the space is announced once; the announcements
  // wait until the lock is released.
  std::set<std::string> sessions;
  {
    auto lock = state.lock_tables();
    for (const auto& [id, record] : state.tables().subs)
      if (json_string_field(record, "space") == space) sessions.insert(json_string_field(record, "session"));
  }
  for (const std::string& session : sessions) announce_session_change(state, session);
}

Json outcome_ack_message(const std::string& id, const Json& entry) {
  Json ack = Json::object();
  ack["type"] = "ack";
  ack["id"] = id;
  ack["subscription"] = member_or(entry, "sub", nullptr);
  ack["outcome"] = member_or(entry, "outcome", nullptr);
  ack["by"] = "pelorcast";
  ack["reason"] = member_or(entry, "reason", nullptr);
  const std::string session = json_string_field(entry, "session");
  // A missing or empty session goes out as null, not as an empty text.
  ack["session"] = session.empty() ? Json(nullptr) : Json(session);
  return ack;
}

SentOutbox queue_space_acks(EventLinkState& state, const std::string& space) {
  SentOutbox entries;
  {
    // Entries are copied out so that the tables' lock is not held while `send_to_space_link` takes
    // the links' lock.
    auto lock = state.lock_tables();
    entries = entries_of_space(state.tables().outbox, space);
  }
  SentOutbox sent;
  for (auto& [key, entry] : entries) {
    // Only entries the stream accepted are returned. The others stay in the outbox for a later
    // flush. The message is built before the entry is moved.
    if (send_to_space_link(state, space, outcome_ack_message(key, entry))) sent.emplace_back(key, std::move(entry));
  }
  return sent;
}

void drop_sent_outbox_entries(EventLinkState& state, const SentOutbox& sent) {
  auto lock = state.lock_tables();
  auto& outbox = state.tables().outbox;
  for (const auto& [key, entry] : sent) {
    auto it = outbox.find(key);
    // The comparison protects an entry that was replaced under the same key after its
    // acknowledgement was queued: the newer one stays and gets its own.
    if (it != outbox.end() && it->second == entry) outbox.erase(it);
  }
}

Task<void> flush_space_outbox(std::shared_ptr<EventLinkState> state, std::string space) {
  {
    auto lock = state->lock_tables();
    // With nothing waiting for this space, the save is spared too.
    if (entries_of_space(state->tables().outbox, space).empty()) co_return;
  }
  // Queue first, drop second: dropping first would lose an outcome whenever the stream is not
  // connected.
  SentOutbox sent = queue_space_acks(*state, space);
  if (!sent.empty()) drop_sent_outbox_entries(*state, sent);
  co_await save_event_link_state(*state);
}

Task<void> on_event_connector_changed(std::shared_ptr<EventLinkState> state, std::string space) {
  if (co_await lumenpost_connected(state->connectors(), space)) {
    co_await ensure_space_link(state, space);
    co_return;
  }
  // The link goes first, and the space's records are cleared after it.
  stop_space_link(*state, space);
  std::vector<std::string> sessions;
  {
    auto lock = state->lock_tables();
    EventTables& t = state->tables();
    for (auto it = t.subs.begin(); it != t.subs.end();) {
      if (json_string_field(it->second, "space") == space) {
        // The session is noted before the erase, since afterwards no record is left to tell which
        // screens need the news.
        sessions.push_back(json_string_field(it->second, "session"));
        it = t.subs.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(t.outbox, [&](const auto& entry) { return json_string_field(entry.second, "space") == space; });
    // This status is what a listing of the space's sessions shows as `socket`.
    t.space_status[space] = Json{{"state", "ended"}};
  }
  co_await save_event_link_state(*state);
  for (const std::string& session : sessions) announce_session_change(*state, session);
}

std::optional<Json> session_event_summary(EventLinkState& state, const std::string& session_id) {
  auto lock = state.lock_tables();
  const EventTables& t = state.tables();
  const std::vector<const Json*> records = records_of_session(t, session_id);
  Json cards = Json::array();
  // Walks from the end of the table, so the cards added last come first, and stops after 40 of
  // this session.
  for (auto it = t.cards.rbegin(); it != t.cards.rend() && cards.size() < kSummaryCards; ++it)
    if (json_string_field(*it, "session") == session_id) cards.push_back(*it);
  if (records.empty() && cards.empty()) return std::nullopt;
  std::size_t armed = 0;
  const Json* chosen = nullptr;
  for (const Json* record : records) {
    if (json_string_field(*record, "state") != "armed") continue;
    ++armed;
    // Records come oldest first, so this keeps the oldest armed one. With none armed, the oldest
    // record of all speaks for the session.
    if (chosen == nullptr) chosen = record;
  }
  if (chosen == nullptr && !records.empty()) chosen = records.front();
  auto pick = [&](const char* key) { return chosen != nullptr ? member_or(*chosen, key, nullptr) : Json(nullptr); };
  Json out = Json::object();
  out["count"] = records.size();
  out["armed"] = armed;
  // Counts every record that is not armed, whatever its state: three records with two armed give
  // 1.
  out["paused"] = records.size() - armed;
  out["label"] = pick("label");
  Json plain = pick("plain");
  // The sentence is worked out here only for a record that has no "plain" member.
  if (chosen != nullptr && !(chosen->is_object() && chosen->contains("plain"))) plain = wait_plain_sentence(*chosen);
  out["plain"] = std::move(plain);
  out["why"] = pick("why");
  out["kind"] = pick("kind");
  auto pending = t.pending.find(session_id);
  out["pending"] = pending == t.pending.end() ? 0 : pending->second.size();
  out["cards"] = std::move(cards);
  return out;
}

}  // namespace ax
