// Deliveries on a space's event stream, taken in exactly once: a repeated
// id (the newest 2000 are remembered, saved with the link state) is only
// acknowledged again. A delivery for a session that lives here in the
// link's space goes on the session's pending list for the delivery pump
// (an event) or becomes a note of the session (kind "note": paused, left,
// ended, cancelled_by, missed); one for a session that is not here is
// acknowledged, an event one failed and its subscription deleted at the
// service. Every acknowledgement follows the save that holds its effects.
//
// A delivery that arrives while the host is stopping is dropped without an
// acknowledgement and without being remembered: the service hands it to the
// next run.
//
// Thread safety: called from the space's link task, one frame at a time;
// each table step holds the tables' lock briefly.
#pragma once

#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

inline constexpr std::string_view kSessionNotHere = "The session isn't on this computer any more.";

// One "delivery" frame of the space's stream.
Task<void> take_stream_delivery(std::shared_ptr<EventLinkState> state, std::string space, Json frame);

// One "missed" message: a note "missed-<sub>-<ms>" for the session of a
// subscription the host knows; nothing for another, and no acknowledgement.
Task<void> take_missed_message(std::shared_ptr<EventLinkState> state, std::string space, Json message);

}  // namespace ax
