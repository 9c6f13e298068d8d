// The routes of a page's sharing: share, stop sharing one person, the team
// or everybody ("*"), and the people it can be shared with.
#include "common/answer.hpp"
#include "page_routes/pages_api.hpp"
#include "pages/page_lists.hpp"
#include "pages/page_share.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace {

// share_page's answer, its success as the page's details.
Task<ApiAnswer> share_and_answer(PagesCall& call, Json people, Json everyone) {
  PageAnswer shared = co_await share_page(call.pages, call.page_id, std::move(people), std::move(everyone));
  // A 200 with a null body is share_page's plain success, and the page's details are then read as
  // a second step, after the change. Any other status or body goes out as it came.
  if (shared.status == 200 && shared.body.is_null()) {
    auto details = [&call] { return answer_page_details(*call.pages, call.page_id); };
    shared = co_await run_blocking(details);
  }
  co_return json_answer(shared.status, std::move(shared.body));
}

Task<ApiAnswer> share(PagesCall& call) {
  const Json* people = page_body_field(call.request, "people");
  const Json* everyone = page_body_field(call.request, "everyone");
  // Anything but an array counts as an empty list, while an absent `everyone` goes on as null.
  Json listed = people && people->is_array() ? *people : Json::array();
  Json whole = everyone ? *everyone : Json(nullptr);
  co_return co_await share_and_answer(call, std::move(listed), std::move(whole));
}

// Works by sharing again: the current sharing is read, the one named in the path is taken out, and
// what is left goes through the same call as a new share. A missing or deleted page answers 404
// before that.
Task<ApiAnswer> stop_sharing(PagesCall& call) {
  auto read = [&call] { return get_live_page(call.pages->store(), call.page_id); };
  std::optional<Page> page = co_await run_blocking(read);
  if (!page) co_return json_error_answer(404, "not_found");
  Json left = sharing_without(page->shared, call.groups.at(0));
  co_return co_await share_and_answer(call, std::move(left["people"]), std::move(left["everyone"]));
}

Task<ApiAnswer> recipients(PagesCall& call) {
  PageAnswer people = co_await list_page_share_people(call.pages, call.page_id);
  co_return json_answer(people.status, std::move(people.body));
}

}  // namespace

void add_page_share_routes(PagesRoutes& routes) {
  routes.page.push_back({"POST", "/share", share});
  routes.page.push_back({"GET", "/recipients", recipients});
  // The one capture is what stop_sharing reads as groups.at(0).
  routes.page.push_back({"DELETE", R"(^/share/([A-Za-z0-9_*-]{1,64})$)", stop_sharing});
}

}  // namespace ax
