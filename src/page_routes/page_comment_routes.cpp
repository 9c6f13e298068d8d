// The routes of a page's comments and drafts: adding, editing and removing
// comments, sending them into a session, clearing the sent ones, and
// publishing, merging or discarding a draft.
//
// Patterns over one id take every method of that id: `others_refused`
// answers 405 "method" for the rest (the comment and draft ids).
#include "common/answer.hpp"
#include "page_routes/pages_api.hpp"
#include "pages/page_comments.hpp"
#include "pages/page_drafts.hpp"
#include "pages/page_lists.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace {

ApiAnswer page_answer(PageAnswer a) { return json_answer(a.status, std::move(a.body)); }

// A field that is missing and one that is not a string both come back empty, so callers can't tell
// either from an empty text.
std::string body_text(const ApiRequest& request, std::string_view name) {
  const Json* v = page_body_field(request, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A body that is not a JSON object is replaced by an empty one, so add_page_comment gets an object
// in every case and answers for the missing fields itself.
Task<ApiAnswer> add_comment(PagesCall& call) {
  Json body = call.request.body.is_object() ? call.request.body : Json::object();
  co_return page_answer(co_await add_page_comment(call.pages, call.page_id, std::move(body), call.actor));
}

Task<ApiAnswer> send_comments(PagesCall& call) {
  const std::string session = body_text(call.request, "session");
  // Refused before the comment ids are read, so nothing is sent when the session is missing, empty
  // or not a string.
  if (session.empty()) co_return json_error_message_answer(400, "bad_request", "Which session?");
  auto ids = comment_ids_of(call.request.body);
  co_return page_answer(co_await send_comments_to_session(call.pages, call.page_id, session, std::move(ids), call.actor));
}

Task<ApiAnswer> clear_sent(PagesCall& call) {
  // The job borrows call by reference, which holds because this coroutine stays suspended until
  // the job's result is back. The other jobs in these routes that capture references rely on the
  // same thing.
  auto job = [&call] { return clear_sent_page_comments(call.pages->store(), call.page_id); };
  co_return page_answer(co_await run_blocking(job));
}

// groups.at(0) is the comment id captured by the route's pattern. A missing "body" is passed on as
// empty text, leaving the decision about it to edit_page_comment.
Task<ApiAnswer> edit_comment(PagesCall& call) {
  const std::string text = body_text(call.request, "body");
  auto job = [&call, &text] { return edit_page_comment(*call.pages, call.page_id, call.groups.at(0), text); };
  co_return page_answer(co_await run_blocking(job));
}

Task<ApiAnswer> delete_comment(PagesCall& call) {
  auto job = [&call] { return delete_page_comment(call.pages->store(), call.page_id, call.groups.at(0)); };
  co_return page_answer(co_await run_blocking(job));
}

// Works in two steps: the draft is published first, and a failure there already carries the
// complete answer. On success the outcome is turned into an answer in a second, blocking job,
// which borrows the outcome from this coroutine.
Task<ApiAnswer> publish_draft(PagesCall& call) {
  auto outcome = co_await publish_page_draft(call.pages, call.page_id, call.groups.at(0));
  if (!outcome) co_return page_answer(std::move(outcome.error()));
  auto job = [&call, &outcome] { return answer_publish_result(*call.pages, *outcome); };
  co_return page_answer(co_await run_blocking(job));
}

Task<ApiAnswer> merge_draft(PagesCall& call) {
  co_return page_answer(co_await merge_page_draft(call.pages, call.page_id, call.groups.at(0), call.actor));
}

Task<ApiAnswer> discard_draft(PagesCall& call) {
  auto job = [&call] { return discard_page_draft(call.pages->store(), call.page_id, call.groups.at(0)); };
  co_return page_answer(co_await run_blocking(job));
}

}  // namespace

void add_page_comment_routes(PagesRoutes& routes) {
  // The id is exactly 36 characters of lower-case hex digits and dashes, so "/comments/send" and
  // "/comments/sent" can't be taken for a comment id, whatever the order of the entries.
  constexpr const char* kComment = R"(^/comments/([0-9a-f-]{36})$)";
  routes.page.push_back({"POST", "/comments", add_comment});
  routes.page.push_back({"POST", "/comments/send", send_comments});
  routes.page.push_back({"DELETE", "/comments/sent", clear_sent});
  // The last field is set on the patterns over one id, where other methods are to be refused; the
  // fixed paths above leave it out. A new method for such an id needs its own entry with the same
  // pattern.
  routes.page.push_back({"PATCH", kComment, edit_comment, true});
  routes.page.push_back({"DELETE", kComment, delete_comment, true});
  routes.page.push_back({"POST", R"(^/drafts/([0-9a-f-]{36})/publish$)", publish_draft, true});
  routes.page.push_back({"POST", R"(^/drafts/([0-9a-f-]{36})/merge$)", merge_draft, true});
  routes.page.push_back({"DELETE", R"(^/drafts/([0-9a-f-]{36})$)", discard_draft, true});
}

}  // namespace ax
