// The delivery pump: every 500 ms it takes the sessions whose batch of
// deliveries is ready and either wakes each one with a turn whose prompt
// carries the events (and the notes still to be carried), or only shows
// the events in it, when the subscription asks so ("never") or the session
// is closed and its subscription wakes open sessions only ("live"). The
// session's run is read from its hub, else asked of its host (a session
// nobody watches has no hub): a woken turn goes in the name of the run's
// editor.
//
// A batch is ready once VQ_EVENTS_RUNNING_MS (300) passed since its last
// delivery for a running session, VQ_EVENTS_MERGE_MS (30000) since its
// first, or VQ_EVENTS_QUIET_MS (5000) since its last; not within 30 s of a
// failed wake. A wake that fails is tried again for up to 30 minutes (at
// once given up at 403, 404 or 410, whose message is the outcome's reason).
// A successful wake keeps a card, tells the screens and, for a session that
// was neither idle nor running, starts a watcher (wake_watch.hpp) that
// records the outcome later.
//
// The outside text of the events (titles, bodies, comments) goes into the
// prompt fenced as untrusted, every "<<<" and ">>>" in it made "‹‹‹" and
// "›››" first so that it cannot close the fence itself.
//
// Thread safety: one pump, its passes one at a time; the tables' lock is
// held only for short steps, never across a turn's start, a load or a save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

inline constexpr std::int64_t kWakeRetryAfterMs = 30000;
inline constexpr std::int64_t kWakeGiveUpAfterMs = 1800000;
inline constexpr std::size_t kOutsideTextBytes = 4096;

// Runs until the link state is gone.
Task<void> run_event_delivery_pump(std::weak_ptr<EventLinkState> state);

// One pass over every ready session.
Task<void> deliver_event_to_session(std::shared_ptr<EventLinkState> state);

// The sessions whose batch is ready at `now`; under the tables' lock, it
// asks for the wake state of a session whose running window has passed
// (blocks: the sessions store).
std::vector<std::string> collect_ready_sessions(EventLinkState& state, std::int64_t now);

// The notes still to be carried (carried exactly false, reason not
// "shown"), in their order.
std::vector<Json> uncarried_notes(const std::vector<Json>& notes);

// The wake prompt: the deliveries' lines, the notes, the outside text,
// joined by blank lines, then the closing sentence.
std::string build_wake_prompt(const std::vector<Json>& deliveries, const std::vector<Json>& notes);

// The session's wake state and live state by the hooks, else through the
// host's cross-machine sessions.
std::string event_wake_state(EventLinkState& state, const std::string& session_id);
std::optional<Json> event_live_state(EventLinkState& state, const std::string& session_id);

}  // namespace ax
