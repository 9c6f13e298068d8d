// A space's event stream: the link task's body (`run_lumenpost_link`),
// which keeps one WebSocket to the event service open while the space has
// waits to hold or outcomes to acknowledge, says which subscriptions this
// computer holds ("hold"), keeps its token fresh ("auth"), pings, takes the
// deliveries in (event_deliveries.hpp) and the control messages, and
// reconnects after 2, 4, 8 … 60 s (at most 5 s after a stream that closed;
// back to 2 s at each "ready"). Closes 4403 and 4404 end the space's
// connector for good; 4401 drops the cached token. Each message is read
// within the host's budget for trees (json_budget.hpp): one that finds no
// room waits for it, the stream read no further meanwhile, and one that
// found none in time closes the stream (1013 with why), which reconnects
// as after any close; one whose tree would pass its share, which a new
// stream would only be sent again, is said once in the log and passed
// over, the stream going on, a delivery acknowledged so that the service
// does not deliver it again.
//
// The space status {state, error, at, paused} lives in memory only:
// "connected", "offline", "idle" or "ended".
//
// Thread safety: one link task per space; the other calls may come from
// any task at once and take the tables' lock or the links table's lock
// for short steps only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

inline constexpr std::string_view kLinkEndedNotMember =
    "You're no longer a member of this team: LumenPost ended this connection.";
inline constexpr std::string_view kLinkEndedTeamGone = "This team is gone: LumenPost ended this connection.";

// Merges the members into the space's status object.
void set_space_status(EventLinkState& state, const std::string& space, const Json& members);
// A copy of the space's status; an empty object when it has none.
Json space_status(EventLinkState& state, const std::string& space);

// {"type":"ack","id"}: the delivery was received.
void send_delivery_ack(EventLinkState& state, const std::string& space, const std::string& id);

// The stream's "paused": the whole space ("space") or one subscription
// ("loop_hour", "loop_day").
Task<void> apply_paused_message(std::shared_ptr<EventLinkState> state, std::string space, Json message);


// The link task's body; ends when the service is no longer connected in
// the space, the space has nothing left to hold, or the service ended the
// stream for good.
Task<void> run_lumenpost_link(std::shared_ptr<EventLinkState> state, std::string space);

}  // namespace ax
