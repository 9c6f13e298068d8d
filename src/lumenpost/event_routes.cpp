/*
 * Maps a request's method and path onto listing, cancelling or resuming a session's waits, and
 * turns each result into an HTTP answer. The session is worked out once, before the path is
 * matched, and handed to whichever action runs. The actions themselves keep the records; only the
 * answer's status and the listing's extra notice are decided here.
 */
#include "lumenpost/event_routes.hpp"

#include <string_view>

#include "common/json_fields.hpp"
#include "common/not_saved.hpp"
#include "common/state_file.hpp"
#include "lumenpost/session_waits.hpp"

namespace ax {

namespace {

constexpr std::string_view kPrefix = "/api/events/subs";
constexpr std::string_view kResume = "/resume";

Answer answer_of(const Result<Json>& result) {
  // A change the disk refused is the host's failure, never the person's.
  if (!result && is_write_failure(result.error()))
    return json_error_message_answer(500, "not_saved", result.error().message);
  if (!result) return json_error_message_answer(409, "events", result.error().message);
  return json_answer(200, *result);
}

}  // namespace

// A `session` in the query wins even when it is empty; the body is read only when the query has
// none.
std::string event_subs_session(const EventSubsRequest& request) {
  if (auto it = request.query.find("session"); it != request.query.end()) return it->second;
  return json_string_field(request.body, "session");
}

Task<Answer> route_event_subs(std::shared_ptr<EventLinkState> state, EventSubsRequest request) {
  // The min keeps substr from throwing on a path shorter than the prefix. "/api/events/subs/w1"
  // leaves "/w1". The view stays valid across the awaits because `request` is held by value in the
  // coroutine.
  std::string_view rest = std::string_view(request.path).substr(std::min(request.path.size(), kPrefix.size()));
  const std::string session = event_subs_session(request);
  if (request.method == "GET" && rest.empty()) {
    auto listed = co_await list_session_waits(state, session);
    // A lumenpost.json that did not read is the person's to hear about.
    if (listed && listed->is_object())
      if (auto notice = set_aside_notice(state->file_path())) (*listed)["notice"] = *notice;
    co_return answer_of(listed);
  }
  if (request.method == "DELETE" && rest.starts_with('/')) {
    // Only the first slash goes, so "/a/b" cancels the id "a/b".
    std::string id(rest.substr(1));
    co_return answer_of(co_await cancel_session_wait(state, session, std::move(id)));
  }
  // The size test turns away a bare "/resume", which names no id and falls through to the 404.
  // "/w1/resume" is cut to "/w1" and then to "w1".
  if (request.method == "POST" && rest.starts_with('/') && rest.size() > kResume.size() && rest.ends_with(kResume)) {
    rest.remove_suffix(kResume.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::string id(rest);
    co_return answer_of(co_await resume_session_wait(state, session, std::move(id)));
  }
  co_return json_error_answer(404, "no_route");
}

}  // namespace ax
