// The /api/events/subs family, through which the screens see a session's
// waits and subscriptions, cancel one and resume one:
//
//   GET    /api/events/subs               the listing (list_session_waits)
//   DELETE /api/events/subs/<id>          cancel; everything after the slash
//                                         is the id
//   POST   /api/events/subs/<id>/resume   resume; the id without its
//                                         leading "/"s and the last "/resume"
//
// The session is the query's `session`, else the body's `session` text.
// Any other method or path answers 404 {"error":"no_route"}; a failure of
// an action 409 {"error":"events","message":...}.
//
// Thread safety: any number of requests at once.
#pragma once

#include <memory>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/query_string.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

struct EventSubsRequest {
  std::string method;
  std::string path;  // begins with /api/events/subs; no query
  QueryMap query;
  Json body;
};

// The session a request names: query first, then the body's text.
std::string event_subs_session(const EventSubsRequest& request);

Task<Answer> route_event_subs(std::shared_ptr<EventLinkState> state, EventSubsRequest request);

}  // namespace ax
