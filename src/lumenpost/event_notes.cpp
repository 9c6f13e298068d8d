/*
 * Turns deliveries and notes into stored records and into lines for people. Both recording
 * coroutines take the same path: they change the shared tables under the lock, release it, save,
 * and only then reach outward, to the screens or to the space's link. A delivery's title feeds its
 * summary, and the summary goes into its log entry. The small JSON helpers answer a missing member
 * with null or an empty string, so an incomplete delivery still gets a title and a record.
 */
#include "lumenpost/event_notes.hpp"

#include "common/json_fields.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost/wait_records.hpp"
#include "lumenpost/wait_texts.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "vq/session_helpers.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// The pointer leads into `delivery` and is good only while that value lives unchanged. Null stands
// for a missing `fields`, or an `events` that is missing, no array or empty.
const Json* last_event(const Json& delivery) {
  const Json* fields = json_member(delivery, "fields");
  const Json* events = fields != nullptr ? json_member(*fields, "events") : nullptr;
  if (events == nullptr || !events->is_array() || events->empty()) return nullptr;
  return &events->back();
}

// Accepts null so that the result of last_event can be passed straight in; an absent outer member
// reads as an empty string too.
std::string nested_text(const Json* value, std::string_view outer, std::string_view inner) {
  if (value == nullptr) return {};
  const Json* o = json_member(*value, outer);
  return o != nullptr ? json_string_field(*o, inner) : std::string();
}

// The match is exact and case-sensitive: "github" gives "GitHub", while "GitHub" or an unlisted
// kind gives null, and the title then names no platform.
const char* platform_name(std::string_view kind) {
  static constexpr std::pair<const char*, const char*> kNames[] = {
      {"jira", "Jira"},     {"bitbucket", "Bitbucket"}, {"github", "GitHub"},
      {"gitlab", "GitLab"}, {"sentry", "Sentry"},       {"linear", "Linear"}};
  for (const auto& [key, name] : kNames)
    if (kind == key) return name;
  return nullptr;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// The first case that fits wins: a plain title, then a typed event, then the delivery's own
// reason. A plain title therefore hides the event's type.
DeliveryTitle event_delivery_title(const Json& delivery) {
  const Json* last = last_event(delivery);
  DeliveryTitle out;
  if (std::string repo = nested_text(last, "plain", "repo"); !repo.empty()) out.subtitle = repo;
  if (std::string title = nested_text(last, "plain", "title"); !title.empty()) {
    out.title = title;
    return out;
  }
  // Only the presence of `type` counts here, not its value. With sourceKind "jira" the title
  // becomes "Something happened on Jira".
  if (last != nullptr && last->is_object() && last->contains("type")) {
    const char* platform = platform_name(json_string_field(*last, "sourceKind"));
    out.title = platform != nullptr ? std::string("Something happened on ") + platform : "Something happened";
    // A repo already found under `plain` takes precedence; the subject's repo only fills the gap.
    if (!out.subtitle) {
      const Json* subject = json_member(*last, "subject");
      const Json* repo = subject != nullptr ? json_member(*subject, "repo") : nullptr;
      if (repo != nullptr && repo->is_string()) out.subtitle = repo->get<std::string>();
    }
    return out;
  }
  const std::string reason = json_string_field(delivery, "reason");
  // A repo taken from an event with neither title nor type is dropped, since the lines below
  // describe the wake and not that event.
  out.subtitle.reset();
  out.title = reason == "timer" ? "The time came" : reason == "expired" ? "A wait timed out" : "LumenPost woke this session";
  return out;
}

std::string event_delivery_summary(const Json& delivery) {
  DeliveryTitle t = event_delivery_title(delivery);
  std::string out = t.title;
  if (t.subtitle) out += " · " + *t.subtitle;
  const Json* last = last_event(delivery);
  const Json* subject = last != nullptr ? json_member(*last, "subject") : nullptr;
  const Json* run = subject != nullptr ? json_member(*subject, "runNumber") : nullptr;
  if (run != nullptr) {
    // A run number that is no integer adds nothing. With title "Build failed", subtitle "app" and
    // run 12 the line reads "Build failed · app, run #12".
    if (auto n = json_i64(*run)) out += ", run #" + std::to_string(*n);
  }
  return out;
}

Json event_session_notice(const Session& session, std::string id, std::string body, std::int64_t at,
                          const Json& extra) {
  const std::string space_name = space_display_name(session);
  Json notice = Json::object();
  notice["id"] = std::move(id);
  notice["kind"] = "notify";
  notice["sessionId"] = session.id;
  notice["sessionTitle"] = session.title;
  notice["machineId"] = session.machine_id;
  notice["space"] = space_label_json(session.space);
  notice["at"] = at;
  notice["title"] = space_name + " · " + session.title;
  notice["body"] = std::move(body);
  // Written last, so a member of `extra` replaces a standard one of the same name, `id` and `kind`
  // included.
  for (const auto& [key, value] : extra.items()) notice[key] = value;
  return notice;
}

void post_event_notice(const EventLinkState& state, const Json& notice) {
  auto shared = state.shared();
  if (auto vq = shared ? shared->vq.get() : nullptr) vq->send_to_screens_sink(notice);
}

Task<void> record_event_note(std::shared_ptr<EventLinkState> state, std::string session_id, EventNote note) {
  // Read once, before the save, so that the stored note and the notice carry the same time.
  const std::int64_t at = state->now_ms();
  {
    auto lock = state->lock_tables();
    // The reference points into the shared tables and must not outlive the lock's block. A
    // session's first note creates its list.
    auto& notes = state->tables().notes[session_id];
    Json entry = Json::object();
    entry["id"] = note.id;
    entry["reason"] = note.reason;
    entry["at"] = at;
    entry["text"] = note.text;
    entry["said"] = note.said;
    entry["sub"] = note.sub;
    entry["carried"] = false;
    notes.push_back(std::move(entry));
    // Trimming after the append means the new note is never the one dropped: at 21 notes, end
    // minus 20 is one past begin, so just the oldest goes. The size test keeps that subtraction
    // inside a shorter list.
    if (notes.size() > kNotesKept) notes.erase(notes.begin(), notes.end() - kNotesKept);
  }
  co_await save_event_link_state(*state);
  auto shared = state->shared();
  auto store = shared ? shared->sessions_store.get() : nullptr;
  // The note is stored and saved by now; without a store only the telling of the screens is left
  // out.
  if (!store) co_return;
  if (note.notify) {
    auto job = [store, session_id] { return get_session(*store, session_id); };
    std::optional<Session> session = co_await run_blocking(std::move(job));
    if (session) post_event_notice(*state, event_session_notice(*session, "event-note-" + note.id, note.said, at));
  }
  announce_session_change(*state, session_id);
}

Task<void> record_delivery_outcome(std::shared_ptr<EventLinkState> state, std::string space, Json delivery,
                                   std::string outcome, std::optional<std::string> reason) {
  const std::string id = json_string_field(delivery, "id");
  const std::string sub = json_string_field(delivery, "subscription");
  const std::string session = nested_text(&delivery, "session", "id");
  // The delivery's id is the key in the outbox and so is not repeated inside. The space is kept in
  // the entry because the outbox is one table for all spaces, searched by space.
  Json entry = Json::object();
  entry["space"] = space;
  entry["sub"] = sub;
  entry["outcome"] = outcome;
  entry["reason"] = text_or_null(reason);
  entry["session"] = session;
  Json logged = Json::object();
  logged["id"] = id;
  logged["sub"] = sub;
  logged["session"] = session;
  logged["outcome"] = outcome;
  logged["reason"] = text_or_null(reason);
  logged["at"] = state->now_ms();
  logged["summary"] = event_delivery_summary(delivery);
  {
    auto lock = state->lock_tables();
    EventTables& t = state->tables();
    // Both tables change under one lock, so no reader holding it sees the outcome in one and not
    // in the other.
    t.outbox[id] = std::move(entry);
    t.log.push_back(std::move(logged));
    while (t.log.size() > kLogKept) t.log.pop_front();
  }
  co_await save_event_link_state(*state);
  // Must follow the outbox change: a link that finds neither outbox entries nor held subscriptions
  // for its space goes idle and removes itself.
  co_await ensure_space_link(state, space);
  co_await flush_space_outbox(state, space);
}

}  // namespace ax
