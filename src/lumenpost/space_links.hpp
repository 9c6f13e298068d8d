// One link task per space while the event service is connected there: the
// links table of the event link state, the messages queued on a space's
// stream, and stopping a space's link.
//
// Thread safety: every call may come from any task at once; the links
// table's lock is held only to look up, start or remove an entry.
#pragma once

#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

// Starts the space's link task (the state's link runner) unless the event
// service is not connected there, a task of the space still runs, or the
// state is gone. At most one runs per space, however many call at once.
Task<void> ensure_space_link(std::shared_ptr<EventLinkState> state, std::string space);

// Queues the message, compact, on the space's stream; false when the space
// has no link, its stream is not connected, or the link has ended.
bool send_to_space_link(EventLinkState& state, const std::string& space, const Json& message);

// Removes the space's entry; when there was one, its stream gets a close
// (1000, "disconnected") and its task is stopped. No entry: nothing.
void stop_space_link(EventLinkState& state, const std::string& space);

// Every space's link stopped as above (the host's stop).
void stop_space_links(EventLinkState& state);

// Whether the space's link task is running now.
bool space_link_running(EventLinkState& state, const std::string& space);

}  // namespace ax
