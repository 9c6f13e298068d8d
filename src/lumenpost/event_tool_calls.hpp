// The seven event tools a session calls while the event service is linked
// in its space (event_sources, event_types, event_events, event_wait,
// event_subscribe, event_list, event_cancel): each sends the service's
// requests for the session's space, keeps the link state up to date and
// answers one text for the model.
//
// Thread safety: any number of calls at once; the link state is changed
// only through its own operations, and no lock is held across a request.
#pragma once

#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"
#include "store/session_record.hpp"

namespace ax {

// {"text": T}, or an Error whose message is the text for the session (the
// space's not-connected sentence comes first, for every tool and for an
// unknown name alike). Arguments are read leniently: a member missing or
// of another type counts as absent; prefix, platform, source and id are
// trimmed.
Task<Result<Json>> call_event_tool(std::shared_ptr<EventLinkState> state, std::string name, Json args,
                                   Session session);

}  // namespace ax
