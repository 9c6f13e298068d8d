// The operations on the event link state that the event link's parts
// share: storing a wait's record, records another computer took over, the
// screens told which sessions changed, the acknowledgements of delivery
// outcomes, a space's event connector connected or gone, and the summary
// of a session's waits that the session list shows under `waiting`.
//
// Thread safety: every call may run at once with any other; each takes
// the tables' lock or the links table's lock for short steps, never both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

// Keys and copies of the records whose `space` text is the space (a
// missing one reads as the empty text).
std::vector<std::pair<std::string, Json>> entries_of_space(const std::map<std::string, Json>& map,
                                                           std::string_view space);

// A record's `createdAt` as a whole number; 0 when missing or not one.
std::int64_t record_created_at(const Json& record);
// The session's records, oldest first by `createdAt` (equal ones in the
// table's order); under the tables' lock.
std::vector<const Json*> records_of_session(const EventTables& tables, std::string_view session_id);

// Keys and `space` texts of the records whose `session` text is the
// session (a missing one reads as the empty text).
std::vector<std::pair<std::string, std::string>> subscriptions_of_session(const std::map<std::string, Json>& map,
                                                                          std::string_view session_id);

// The host's wait record of a subscription the service holds for it (no
// `id`: nothing stored). `elsewhere` carries over from the record it
// replaces. `now` is the `createdAt` of a record without one. The caller
// saves afterwards.
void record_subscription(EventLinkState& state, const Json& service_record, const std::string& space,
                         const std::string& session_id, std::int64_t now);

// The ids of the space's records this computer claims (not `elsewhere`),
// in byte order.
std::vector<std::string> held_subscription_ids(EventLinkState& state, const std::string& space);

// {"type":"hold", subscriptions: held_subscription_ids, client: {name
// "pelorcast", version, computer}}: the computer is PELORCAST_HOSTNAME when
// it is set now, else `computer_name`.
Json hold_message(EventLinkState& state, const std::string& space);
// Tells the space's open stream which subscriptions this computer holds;
// nothing while the space has no open stream.
bool send_hold(EventLinkState& state, const std::string& space);

// The stream's "released": its `subscriptions` are held by another
// computer now. Saves and announces the space's sessions in any case.
Task<void> mark_released_subscriptions(std::shared_ptr<EventLinkState> state, std::string space, Json message);

// A "session" change for every session with a record in the space.
void announce_space_sessions(EventLinkState& state, const std::string& space);

// {"type":"ack", id, subscription, outcome, by "pelorcast", reason, session}.
Json outcome_ack_message(const std::string& id, const Json& entry);

// Sends the space's outbox entries on its link and removes each one that
// was queued, unless a newer outcome replaced it meanwhile (that one goes
// out with the next flush). Nothing to send: nothing saved.
Task<void> flush_space_outbox(std::shared_ptr<EventLinkState> state, std::string space);
// The flush's two steps: the acknowledgements queued on the space's link,
// as the entries they were made from; and the removal of those entries
// that are still the ones sent.
using SentOutbox = std::vector<std::pair<std::string, Json>>;
SentOutbox queue_space_acks(EventLinkState& state, const std::string& space);
void drop_sent_outbox_entries(EventLinkState& state, const SentOutbox& sent);

// The space's event connector changed: still connected, its link is
// ensured; otherwise its link stops, its records and outbox entries go, its
// status is {"state":"ended"}, and each session that had a record there
// is announced.
Task<void> on_event_connector_changed(std::shared_ptr<EventLinkState> state, std::string space);

// {count, armed, paused, label, plain, why, kind, pending, cards}, or none
// for a session without records and cards.
std::optional<Json> session_event_summary(EventLinkState& state, const std::string& session_id);

}  // namespace ax
