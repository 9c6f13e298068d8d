/*
 * Pairs each request to the event service with the matching change to the link state's tables.
 * Cancelling and resuming run in one order: check the session, ask the service, change the record
 * under the tables' lock, save, then announce the change. Listing first brings the records in line
 * with the service's answer, then copies what the tables hold. The clean-up loop waits on store
 * notices and does the cancelling for sessions that have gone. The tables' lock is released before
 * every await, so a record is looked up again after a request.
 */
#include "lumenpost/session_waits.hpp"

#include <set>
#include <vector>

#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "common/time_text.hpp"
#include "connectors/connector_products.hpp"
#include "lumenpost/lumenpost_client.hpp"
#include "lumenpost/session_check.hpp"
#include "lumenpost/wait_records.hpp"
#include "lumenpost/wait_texts.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"

namespace ax {

namespace {

std::unexpected<Error> events_failure(std::string text) { return fail("events", std::move(text)); }

// A change the event service took whose record here the disk refused: it
// holds in memory, and the retry saves it.
std::unexpected<Error> kept_in_memory(std::string_view what, const Error& why) {
  return fail("not_saved", std::string(what) + " is made at the event service, but this computer could not save it (" +
                               why.message + "): it is kept and saved again in a few seconds.");
}

// Whether the session has the record `id` (in `space` when one is given).
bool has_record(EventLinkState& state, const std::string& id, const std::string& session_id,
                const std::string* space) {
  auto lock = state.lock_tables();
  const auto& subs = state.tables().subs;
  auto it = subs.find(id);
  // A record that belongs to another session counts as absent, so knowing an id is not enough to
  // cancel or resume it from here.
  if (it == subs.end() || json_string_field(it->second, "session") != session_id) return false;
  return space == nullptr || json_string_field(it->second, "space") == *space;
}

// Cancelling uses `same_space`, so a record kept under another space is answered with
// `kNoSuchWait`. Resuming uses `any_space`, which compares only the id and the session.
enum class SpaceRule { same_space, any_space };

// The session's space once the session passed the check and has the
// record (in that space, for `same_space`).
Task<Result<std::string>> space_of_record(EventLinkState& state, const std::string& session_id,
                                          const std::string& wait_id, SpaceRule rule) {
  auto checked = co_await check_session_team_for_events(state.shared(), session_id);
  if (!checked) co_return std::unexpected(checked.error());
  // Dropped before the slow part, so that this reference does not keep the host's state alive
  // while the service is asked.
  checked->shared.reset();
  std::string space = session_space(checked->session);
  if (!has_record(state, wait_id, session_id, rule == SpaceRule::same_space ? &space : nullptr))
    co_return events_failure(std::string(kNoSuchWait));
  co_return space;
}

// The id is encoded to stay a single path segment: "a/b" gives "/subscriptions/a%2Fb".
std::string subscription_path(const std::string& id) { return "/subscriptions/" + percent_encode_uri_component(id); }

// The service's own answer to a listing, applied to the session's records.
void reconcile_records(EventLinkState& state, const Json& listed, const std::string& space,
                       const std::string& session_id) {
  const Json& list = json_member_or_null(listed, "subscriptions");
  // Ids of all listed records, whichever agent made them. Without a list in the answer the set
  // stays empty, and the step below then removes all of the session's records.
  std::set<std::string> ids;
  if (list.is_array())
    for (const Json& record : list) ids.insert(json_string_field(record, "id"));
  {
    // The lock ends with this block because `record_subscription` takes it itself for each record.
    auto lock = state.lock_tables();
    std::erase_if(state.tables().subs, [&](const auto& entry) {
      return json_string_field(entry.second, "session") == session_id && !ids.contains(entry.first);
    });
  }
  if (!list.is_array()) return;
  // One time for the whole listing: records that come without a `createdAt` all get the same one
  // and so keep their id order when sorted.
  const std::int64_t now = now_ms();
  for (const Json& record : list) {
    // Records of other agents are not stored here, although their ids counted above as still
    // present.
    if (json_string_field(json_member_or_null(record, "agent"), "kind") != "pelorcast") continue;
    record_subscription(state, record, space, session_id, now);
  }
}

// Copies everything under one lock, so that records, notes, wakes and stream status belong to the
// same moment. `records_of_session` returns pointers into the table, which is why each record is
// copied before the lock goes. The answer itself is put together afterwards.
Json listing_of(EventLinkState& state, const Session& session, bool connected, Json paused) {
  const std::string space = session_space(session);
  Json subs = Json::array();
  Json notes = Json::array();
  Json wakes = Json::array();
  Json socket = nullptr;
  {
    auto lock = state.lock_tables();
    const EventTables& t = state.tables();
    for (const Json* record : records_of_session(t, session.id)) subs.push_back(*record);
    if (auto it = t.notes.find(session.id); it != t.notes.end())
      for (const Json& note : it->second) notes.push_back(note);
    for (const Json& entry : t.log)
      if (json_string_field(entry, "session") == session.id) wakes.push_back(entry);
    // `socket` stays null while the space has no status entry.
    if (auto it = t.space_status.find(space); it != t.space_status.end()) socket = it->second;
  }
  Json out = Json::object();
  out["subs"] = std::move(subs);
  out["notes"] = std::move(notes);
  out["wakes"] = std::move(wakes);
  out["connected"] = connected;
  out["space"] = space;
  out["spaceName"] = space_display_name(session);
  out["socket"] = std::move(socket);
  out["paused"] = std::move(paused);
  out["sourcesUrl"] = maker_site_url() + "/account/lumenpost";
  return out;
}

}  // namespace

Task<Result<Json>> list_session_waits(std::shared_ptr<EventLinkState> state, std::string session_id) {
  auto checked = co_await check_session_team_for_events(state->shared(), session_id);
  if (!checked) co_return std::unexpected(checked.error());
  checked->shared.reset();
  const Session& session = checked->session;
  const std::string space = session_space(session);
  const bool connected = co_await lumenpost_connected(state->connectors(), space);
  Json paused = nullptr;
  if (connected) {
    auto answer = co_await call_lumenpost(state->connectors(), space, "GET",
                                          "/subscriptions?mine=1&session=" + percent_encode_uri_component(session.id));
    if (answer && answer->status == 200) {
      paused = json_member_or_null(answer->body, "paused");
      reconcile_records(*state, answer->body, space, session.id);
      // The outcome of the save is not looked at: the listing is built from memory and is the same
      // either way.
      co_await save_event_link_state(*state);
    }
  }
  co_return listing_of(*state, session, connected, std::move(paused));
}

Task<Result<Json>> cancel_session_wait(std::shared_ptr<EventLinkState> state, std::string session_id,
                                       std::string wait_id) {
  auto found = co_await space_of_record(*state, session_id, wait_id, SpaceRule::same_space);
  if (!found) co_return std::unexpected(found.error());
  const std::string space = std::move(*found);
  // The service is asked before the record is touched. Removing the record first would, after a
  // failed request, leave a live subscription that nobody here could find and cancel.
  auto answer = co_await call_lumenpost(state->connectors(), space, "DELETE", subscription_path(wait_id));
  if (!answer) co_return events_failure(answer.error().message);
  if (answer->status != 200 && answer->status != 404)
    co_return events_failure(lumenpost_error_text(answer->status, answer->body));
  {
    auto lock = state->lock_tables();
    state->tables().subs.erase(wait_id);
  }
  // The outcome is kept for the end. The wait is already gone at the service and in memory, so the
  // stream and the screens are told even when the disk refused.
  Status saved = co_await save_event_link_state(*state);
  // Must come after the erase: the message lists the ids still in the table, and would otherwise
  // name the cancelled one.
  send_hold(*state, space);
  announce_session_change(*state, session_id);
  if (!saved) co_return kept_in_memory("The cancelled wait", saved.error());
  co_return Json{{"ok", true}};
}

Task<Result<Json>> resume_session_wait(std::shared_ptr<EventLinkState> state, std::string session_id,
                                       std::string wait_id) {
  auto found = co_await space_of_record(*state, session_id, wait_id, SpaceRule::any_space);
  if (!found) co_return std::unexpected(found.error());
  const std::string space = std::move(*found);
  Json resume = Json::object();
  resume["resume"] = true;
  auto answer = co_await call_lumenpost(state->connectors(), space, "PATCH", subscription_path(wait_id), resume);
  if (!answer) co_return events_failure(answer.error().message);
  if (answer->status != 200) co_return events_failure(lumenpost_error_text(answer->status, answer->body));
  {
    auto lock = state->lock_tables();
    auto& subs = state->tables().subs;
    // A record removed during the request is not put back, and the call still succeeds. The object
    // test guards the writes by key, which would throw on a text or an array.
    if (auto it = subs.find(wait_id); it != subs.end() && it->second.is_object()) {
      it->second["state"] = "armed";
      it->second["pausedReason"] = nullptr;
    }
  }
  // No hold message follows, since resuming leaves the set of held ids as it was.
  Status saved = co_await save_event_link_state(*state);
  announce_session_change(*state, session_id);
  if (!saved) co_return kept_in_memory("The resumed wait", saved.error());
  co_return Json{{"ok", true}};
}

// Expects to run for as long as the link state lives, handling one notice at a time; a slow
// request therefore delays the notices behind it.
Task<void> cancel_waits_of_deleted_sessions(std::weak_ptr<EventLinkState> weak,
                                            BroadcastReceiver<ChangeNotice> changes) {
  for (;;) {
    BroadcastItem<ChangeNotice> item = co_await changes.recv();
    if (!item.value || item.value->kind != "session") continue;  // missed ones are past help
    // Taken anew for each notice and let go at the end of the round, so the loop does not keep the
    // link state alive while it waits.
    auto state = weak.lock();
    if (!state) co_return;
    const std::string session_id = item.value->id;
    // Copies of (id, space), because the requests below run without the lock and the table may
    // change meanwhile.
    std::vector<std::pair<std::string, std::string>> records;
    {
      auto lock = state->lock_tables();
      records = subscriptions_of_session(state->tables().subs, session_id);
    }
    // Sessions without records stop here, which spares a read of the store.
    if (records.empty()) continue;
    auto shared = state->shared();
    auto store = shared ? shared->sessions_store.get() : nullptr;
    if (!store) co_return;
    // Only the store is needed from here on, so the host's state is not held through the read and
    // the requests.
    shared.reset();
    auto load = [&store, &session_id] { return get_session(*store, session_id).has_value(); };
    // A "session" notice alone does not mean a deletion; only a row that can't be found does. The
    // job may capture by reference because this frame waits for it to finish.
    if (co_await run_blocking(load)) continue;
    std::set<std::string> spaces;
    for (const auto& [id, space] : records) {
      (void)co_await call_lumenpost(state->connectors(), space, "DELETE", subscription_path(id));
      // Taken after the request has returned and released at the end of each pass, before the next
      // request starts.
      auto lock = state->lock_tables();
      state->tables().subs.erase(id);
      spaces.insert(space);
    }
    co_await save_event_link_state(*state);
    // Sent once per space after all removals: three records in two spaces give three DELETE
    // requests but two hold messages.
    for (const std::string& space : spaces) send_hold(*state, space);
  }
}

}  // namespace ax
