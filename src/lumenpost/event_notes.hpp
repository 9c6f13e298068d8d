// What the event link records about deliveries: the notes a session is
// told without a turn of its own (an event shown, a subscription paused,
// ended or cancelled, wakes missed), carried into its next wake; the
// outcome of each delivery ("delivered", "handed", "resumed", "held",
// "failed"), kept in the outbox until it is acknowledged on the space's
// stream and in the log; and the lines that name a delivery for people.
//
// A session keeps its newest 20 notes; the log its newest 200 entries; a
// later outcome of a delivery replaces its outbox entry but adds a second
// log entry.
//
// Thread safety: any number of calls at once; each takes the tables' lock
// only while it changes them, never across the save, the session's load
// or the outbox's sending.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

struct Session;

struct EventNote {
  std::string id;      // e.g. "shown-" + the delivery's id
  std::string reason;  // e.g. "shown"
  std::string sub;     // the wait or subscription it concerns
  std::string text;    // carried into the session's next wake
  std::string said;    // one line for people
  bool notify = false; // a notice to the screens as well
};

// Appends the note (at now, not carried), drops the oldest past 20, saves;
// then, while the host runs, a notice for a notify note of a session that
// exists, and a "session" change in every case.
Task<void> record_event_note(std::shared_ptr<EventLinkState> state, std::string session_id, EventNote note);

// The delivery's outbox entry {space, sub, outcome, reason, session} and
// its log entry {id, sub, session, outcome, reason, at, summary}; saves,
// ensures the space's link and flushes its outbox.
Task<void> record_delivery_outcome(std::shared_ptr<EventLinkState> state, std::string space, Json delivery,
                                   std::string outcome, std::optional<std::string> reason);

struct DeliveryTitle {
  std::string title;
  std::optional<std::string> subtitle;
};
// From the delivery's last event: its plain title (and repo), "Something
// happened on <platform>" for a typed event, else by the delivery's reason
// ("The time came", "A wait timed out", "LumenPost woke this session").
DeliveryTitle event_delivery_title(const Json& delivery);
// The title, " · " and the subtitle when there is one, ", run #N" when the
// last event's subject has an integer runNumber.
std::string event_delivery_summary(const Json& delivery);

// A notice to the person's screens about a session ({id, kind "notify",
// sessionId, sessionTitle, machineId, space {id, name}, at, title "<space>
// · <session title>", body}), with `extra` members after those.
Json event_session_notice(const Session& session, std::string id, std::string body, std::int64_t at,
                          const Json& extra = Json::object());
// Hands it to the screens' sink, when the host still runs.
void post_event_notice(const EventLinkState& state, const Json& notice);

}  // namespace ax
