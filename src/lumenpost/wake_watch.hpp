// Watching a session that an event woke while it was closed: its turn has
// to resume it first, so the outcome of its deliveries comes later. Every
// 500 ms the watcher reads the stored session and records, for each of its
// deliveries in order, "resumed" (it ran: idle or stopped after being seen
// running, or after 3 s; or still running at the end of the watch),
// "held" (it waits for the person's approval) or "failed" (deleted, or
// its turn failed).
//
// Thread safety: a task of its own per wake; several may follow one
// session, each for its own deliveries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

// Watches for VQ_EVENTS_RESUME_WATCH_MS (30 minutes).
Task<void> watch_woken_session(std::shared_ptr<EventLinkState> state, std::string session_id, std::vector<Json> woken);

// "Waiting for the person's approval (<tool>) — the session's Needs you in
// Pelorcast." from the first approval of the live state.
std::string held_for_approval_reason(const std::optional<Json>& live_state);

}  // namespace ax
