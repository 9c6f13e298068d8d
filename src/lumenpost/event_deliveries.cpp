/*
 * Takes frames from a space's event stream into the shared tables. take_stream_delivery remembers
 * the frame's id, checks that the session lives here, and hands the frame to one of three paths: a
 * note, an event for the pending list, or a session that is absent. The tables' lock is released
 * before every co_await, so what was read under it may have changed afterwards. On the event and
 * absent-session paths a save comes before the acknowledgement, so that a frame is not
 * acknowledged while its effects are in memory alone.
 */
#include "lumenpost/event_deliveries.hpp"

#include <algorithm>

#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "lumenpost/event_notes.hpp"
#include "lumenpost/event_stream.hpp"
#include "lumenpost/lumenpost_client.hpp"
#include "lumenpost/session_check.hpp"
#include "lumenpost/wait_records.hpp"
#include "lumenpost/wait_texts.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace {

constexpr std::string_view kNotePrefix = "[LumenPost note] ";

// A shared state that is already gone counts as stopping too, so late frames are dropped rather
// than handled without a host.
bool host_stopping(const EventLinkState& state) {
  auto shared = state.shared();
  return !shared || shared->stop.stop_requested();
}

std::string session_id_of(const Json& frame) {
  const Json* session = json_member(frame, "session");
  return session != nullptr ? json_string_field(*session, "id") : std::string();
}

Json paused_reason_of(const Json& frame) {
  const Json* fields = json_member(frame, "fields");
  return fields != nullptr ? json_member_or_null(*fields, "pausedReason") : Json(nullptr);
}

// Strips the prefix as often as it is repeated at the start: with two copies of its 17 characters,
// at ends at 34 and the text after both is returned. A prefix further inside the text stays.
std::string without_note_prefixes(std::string text) {
  std::size_t at = 0;
  while (std::string_view(text).substr(at).starts_with(kNotePrefix)) at += kNotePrefix.size();
  return text.substr(at);
}

bool notifies(std::string_view reason) { return reason == "paused" || reason == "missed" || reason == "cancelled_by"; }

// Forgets the id again (the delivery was not taken in after all).
void unsee(EventLinkState& state, const std::string& id) {
  // Searches from the newest end, where a just remembered id is found soonest. A reverse
  // iterator's base is one element past it, so next(it).base() is the forward iterator to the
  // found id itself.
  auto lock = state.lock_tables();
  auto& seen = state.tables().seen;
  if (auto it = std::find(seen.rbegin(), seen.rend(), id); it != seen.rend()) seen.erase(std::next(it).base());
}

Task<void> take_note(std::shared_ptr<EventLinkState> state, const std::string& space, const std::string& id,
                     const std::string& session, const std::string& sub, const Json& frame) {
  const std::string reason = json_string_field(frame, "reason");
  std::optional<std::string> said;
  {
    auto lock = state->lock_tables();
    auto& subs = state->tables().subs;
    auto it = subs.find(sub);
    Json* record = it != subs.end() && it->second.is_object() ? &it->second : nullptr;
    // A paused frame without a reason stores null, which replaces the reason of an earlier pause.
    if (reason == "paused" && record != nullptr) record->operator[]("pausedReason") = paused_reason_of(frame);
    // Made before the erase below, because record points into subs and would dangle afterwards,
    // and after pausedReason is set, so the text is built from the new reason.
    said = subscription_note_text(reason, record, 0);
    if (reason == "left" || reason == "ended" || reason == "cancelled_by") {
      if (it != subs.end()) subs.erase(it);
    } else if (reason == "paused" && record != nullptr) {
      (*record)["state"] = "paused";
    }
  }
  std::string text = without_note_prefixes(json_string_field(frame, "lines"));
  // When no text was made for this reason, the frame's own lines serve for both texts.
  EventNote note{id, reason, sub, text, said.value_or(text), notifies(reason)};
  co_await record_event_note(state, session, std::move(note));
  send_delivery_ack(*state, space, id);
  send_hold(*state, space);
}

Task<void> take_event(std::shared_ptr<EventLinkState> state, const std::string& space, const std::string& id,
                      const std::string& session, const std::string& sub, Json frame) {
  {
    // The lock lives in its own block: a coroutine may resume on another thread, and a mutex must
    // be unlocked by the thread that locked it.
    auto lock = state->lock_tables();
    EventTables& t = state->tables();
    if (auto it = t.subs.find(sub); it != t.subs.end()) {
      if (json_string_field(it->second, "kind") == "wait") {
        t.subs.erase(it);  // a wait is answered by its first delivery
      } else if (it->second.is_object()) {
        // A missing or unreadable count starts from 0, so the first delivery stores 1.
        const std::int64_t total = json_i64(json_member_or_null(it->second, "wakesTotal")).value_or(0);
        it->second["wakesTotal"] = total + 1;
      }
    }
    const std::int64_t now = state->now_ms();
    BatchTiming& timing = t.batch_timing[session];
    // Zero means that no batch has started its clock, which also holds for a list read back from
    // the file. Deliveries at 1000 and 4000 leave first_at 1000 and last_at 4000.
    if (timing.first_at == 0) timing.first_at = now;
    timing.last_at = now;
    t.pending[session].push_back(std::move(frame));
  }
  co_await save_event_link_state(*state);
  send_delivery_ack(*state, space, id);
  announce_session_change(*state, session);
}

// The session does not live here (gone, a former team's, another space's).
Task<void> take_for_absent_session(std::shared_ptr<EventLinkState> state, const std::string& space,
                                   const std::string& id, const std::string& sub, Json frame) {
  // Saves the id remembered by the caller, so that a repeat after a restart is acknowledged again
  // and not handled twice.
  co_await save_event_link_state(*state);
  send_delivery_ack(*state, space, id);
  if (json_string_field(frame, "kind") == "note") co_return;
  co_await record_delivery_outcome(state, space, std::move(frame), "failed", std::string(kSessionNotHere));
  bool removed = false;
  {
    auto lock = state->lock_tables();
    // The erase's count decides who goes on: when the record is already gone, no DELETE is sent
    // for it from here.
    removed = state->tables().subs.erase(sub) > 0;
  }
  if (!removed) co_return;
  // Answers and failures alike: the record is gone here already.
  (void)co_await call_lumenpost(state->connectors(), space, "DELETE", "/subscriptions/" + percent_encode_component(sub));
  co_await save_event_link_state(*state);
  send_hold(*state, space);
}

}  // namespace

Task<void> take_stream_delivery(std::shared_ptr<EventLinkState> state, std::string space, Json frame) {
  const std::string id = json_string_field(frame, "id");
  if (id.empty() || !frame.is_object()) co_return;
  // Comes before the id is remembered, so there is nothing to undo on this path.
  if (host_stopping(*state)) co_return;
  {
    auto lock = state->lock_tables();
    auto& seen = state->tables().seen;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      lock.unlock();
      send_delivery_ack(*state, space, id);
      co_return;
    }
    // Added under the same lock as the search, so two links' tasks cannot both find the id new.
    seen.push_back(id);
    while (seen.size() > kSeenKept) seen.pop_front();
  }
  frame["space"] = space;
  const std::string session = session_id_of(frame);
  const std::string sub = json_string_field(frame, "subscription");
  Result<EventSession> checked = co_await check_session_team_for_events(state->shared(), session);
  // A check that failed during the stop does not show that the session is absent. The id is
  // forgotten, or the repeat in the next run would be acknowledged without being taken in.
  if (!checked && host_stopping(*state)) {
    unsee(*state, id);
    co_return;
  }
  // The order matters: checked may be read only when it holds a value.
  if (!checked || session_space(checked->session) != space) {
    co_await take_for_absent_session(state, space, id, sub, std::move(frame));
    co_return;
  }
  if (json_string_field(frame, "kind") == "note") {
    co_await take_note(state, space, id, session, sub, frame);
    co_return;
  }
  co_await take_event(state, space, id, session, sub, std::move(frame));
}

Task<void> take_missed_message(std::shared_ptr<EventLinkState> state, std::string space, Json message) {
  (void)space;
  const std::string sub = json_string_field(message, "subscription");
  const std::int64_t n = json_i64(json_member_or_null(message, "n")).value_or(0);
  std::optional<std::string> session;
  std::string said;
  {
    auto lock = state->lock_tables();
    auto& subs = state->tables().subs;
    auto it = subs.find(sub);
    const Json* record = it != subs.end() ? &it->second : nullptr;
    if (record != nullptr) session = json_string_field(*record, "session");
    said = subscription_note_text("missed", record, n).value_or("");
  }
  // Unset means that no record was found, which differs from a record whose session field is
  // empty.
  if (!session) co_return;
  std::string text = "Missed " + std::to_string(n) + " wake(s) of subscription " + sub +
                     ": they waited more than 7 days for this computer.";
  std::string note_id = "missed-" + sub + "-" + std::to_string(state->now_ms());
  EventNote note{std::move(note_id), "missed", sub, std::move(text), std::move(said), true};
  co_await record_event_note(state, *session, std::move(note));
}

}  // namespace ax
