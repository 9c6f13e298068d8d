// The routes of the whole list (the outbox, the list, the inbox, sync now)
// and of one page as a whole (read, rename, delete or leave, seen,
// resolve).
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/answer.hpp"
#include "common/not_saved.hpp"
#include "common/team_service.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "page_routes/pages_api.hpp"
#include "pages/page_forms.hpp"
#include "pages/page_lists.hpp"
#include "pages/page_sync.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"
#include "server/answers.hpp"
#include "store/checked_writes.hpp"
#include "tools/tool_helpers.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Letters, digits and dashes only, and not empty. With no dot or slash allowed, the id stays a
// single file name when it is joined to the outbox directory.
bool is_outbox_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

ApiAnswer answer_of(PageAnswer a) { return json_answer(static_cast<std::uint16_t>(a.status), std::move(a.body)); }

ApiAnswer not_found() { return json_error_answer(404, "not_found"); }

// The job owns copies of the service pointer and the id, so it does not depend on the caller's
// variables.
Task<std::optional<Page>> live_page(const std::shared_ptr<PagesService>& pages, const std::string& id) {
  auto read = [pages, id] { return get_live_page(pages->store(), id); };
  co_return co_await run_blocking(std::move(read));
}

// {"page": page_json} of the live row for the person, or 404.
Task<ApiAnswer> page_answer(const std::shared_ptr<PagesService>& pages, const std::string& id) {
  // Reads the page and renders it for the current person in the same job. An empty result means
  // there is no live row, which becomes the 404 below.
  auto build = [pages, id]() -> std::optional<Json> {
    auto page = get_live_page(pages->store(), id);
    if (!page) return std::nullopt;
    return page_json(*pages, *page, current_page_user(*pages).id);
  };
  auto json = co_await run_blocking(std::move(build));
  if (!json) co_return not_found();
  co_return json_answer(200, Json{{"page", std::move(*json)}});
}

// Sends a request with an empty last argument. An error in the result means that no answer came;
// an answer with a bad status is still a value, so callers check both.
Task<Result<TeamServiceAnswer>> page_service_call(const std::shared_ptr<PagesService>& pages, std::string method,
                                                  std::string path) {
  co_return co_await team_service_request(pages->deps().access, std::move(method), std::move(path), {});
}

Task<ApiAnswer> list_pages_route(PagesCall& call) {
  PageListQuery query{page_query(call.request, "space"), page_query(call.request, "filter"),
                      page_query(call.request, "q"), page_query(call.request, "session"),
                      page_query(call.request, "sort")};
  auto build = [pages = call.pages, query] { return answer_page_list(*pages, query); };
  co_return answer_of(co_await run_blocking(std::move(build)));
}

Task<ApiAnswer> inbox_route(PagesCall& call) {
  auto build = [pages = call.pages] { return answer_page_inbox(*pages); };
  co_return answer_of(co_await run_blocking(std::move(build)));
}

// Answers 200 even when the sync went wrong: the trouble is in "error", which is null when there
// was none.
Task<ApiAnswer> sync_route(PagesCall& call) {
  co_await sync_pages(call.pages);
  std::optional<std::string> error = call.pages->last_sync_error();
  co_return json_answer(200, Json{{"error", error ? Json(*error) : Json(nullptr)}});
}

Task<ApiAnswer> read_route(PagesCall& call) {
  auto build = [pages = call.pages, id = call.page_id] { return answer_page_details(*pages, id); };
  co_return answer_of(co_await run_blocking(std::move(build)));
}

// Renames locally first, then tells the team service. The name is trimmed, and one that is
// missing, blank or not a string is refused before the page is looked up.
Task<ApiAnswer> rename_route(PagesCall& call) {
  const Json* given = page_body_field(call.request, "title");
  const std::string title(trim_unicode(given && given->is_string() ? given->get_ref<const std::string&>() : ""));
  if (title.empty()) co_return json_error_message_answer(400, "bad_title", "Give the page a name.");
  auto page = co_await live_page(call.pages, call.page_id);
  if (!page) co_return not_found();
  // Refuses this one access value; owners and people with other access may rename.
  if (page->access == "view")
    co_return json_error_message_answer(403, "forbidden", "This page is shared with you to view only.");
  // Has three outcomes: the stored row, an error when the write failed, or an empty optional when
  // the row went away in the meantime. The row is read again here so that changes made since the
  // check above are not overwritten by the older copy.
  auto rename = [pages = call.pages, id = call.page_id, title]() -> Result<std::optional<Page>> {
    auto row = get_page(pages->store(), id);
    if (!row) return std::optional<Page>();
    row->title = title;
    row->updated_at = now_ms();
    if (!put_page(pages->store(), *row)) return std::unexpected(store_write_error());
    return row;
  };
  auto stored = co_await run_blocking(std::move(rename));
  if (!stored) co_return not_saved_answer("The page's new name", stored.error());
  // Pages that are not at the relay have no head to update. The result of the upload is dropped,
  // since the new name is already stored and the person gets the local page either way.
  if (*stored && (*stored)->at_relay) (void)co_await upload_page_head(call.pages, **stored);
  co_return co_await page_answer(call.pages, call.page_id);
}

// The owner deletes the page for everyone, anyone else just leaves it. For the owner the local
// mark comes before the request; for others the request comes first and the local row goes only
// after it succeeded.
Task<ApiAnswer> delete_route(PagesCall& call) {
  auto page = co_await live_page(call.pages, call.page_id);
  if (!page) co_return not_found();
  const std::string path = "/v1/pages/" + call.page_id;
  if (page->access == "owner") {
    if (page->at_relay) {
      // A tombstone, hidden from every list, until the team service knows.
      auto mark = [pages = call.pages, id = call.page_id] {
        auto row = get_page(pages->store(), id);
        if (!row) return;
        row->deleted = true;
        (void)put_page(pages->store(), *row);
      };
      co_await run_blocking(std::move(mark));
      auto told = co_await page_service_call(call.pages, "DELETE", path);
      // A 404 counts as done, because the page is already gone there. With no answer or, say, a
      // 500, the row is not removed: a sync is scheduled and the person is told "queued".
      if (!told || (told->status != 200 && told->status != 404)) {
        schedule_page_sync(call.pages, 2000);
        co_return json_answer(200, Json{{"ok", true}, {"queued", true}});
      }
    }
    // Reached when the page was not at the relay, or once the service has confirmed the deletion.
    co_await remove_page_everywhere(call.pages, call.page_id);
    co_return json_answer(200, Json{{"ok", true}});
  }
  if (page->at_relay) {
    auto told = co_await page_service_call(call.pages, "POST", path + "/leave");
    // Returning here keeps the local row, so the page is still listed and the person can try to
    // leave again.
    if (!told) co_return json_error_message_answer(502, "relay", told.error().message);
    if (told->status != 200)
      co_return json_error_message_answer(502, "relay", fmt::format("The relay answered {}.", told->status));
  }
  // Removes the local row alone, in contrast to the owner's remove_page_everywhere.
  auto remove = [pages = call.pages, id = call.page_id] { delete_page_row(pages->store(), id); };
  co_await run_blocking(std::move(remove));
  co_return json_answer(200, Json{{"ok", true}, {"left", true}});
}

Task<ApiAnswer> seen_route(PagesCall& call) {
  auto mark = [pages = call.pages, id = call.page_id]() -> Status {
    if (!mark_page_seen(pages->store(), id)) return std::unexpected(store_write_error());
    return {};
  };
  if (auto seen = co_await run_blocking(std::move(mark)); !seen)
    co_return not_saved_answer("That the page was seen", seen.error());
  co_return json_answer(200, Json{{"ok", true}});
}

// Makes a page known to this device: one that is already live is answered directly, otherwise it
// is downloaded first, provided there is a current person. The final lookup decides the answer in
// both cases.
Task<ApiAnswer> resolve_route(PagesCall& call) {
  auto page = co_await live_page(call.pages, call.page_id);
  if (!page) {
    auto who = [pages = call.pages] { return current_page_user(*pages).id; };
    if (!(co_await run_blocking(std::move(who))).empty())
      if (auto failure = co_await download_page(call.pages, call.page_id); failure && is_write_failure(*failure))
        co_return not_saved_answer("The page shared with you", *failure);
  }
  ApiAnswer answer = co_await page_answer(call.pages, call.page_id);
  // Replaces the plain "not_found" with a text the person can act on.
  if (answer.status == 404)
    co_return json_error_message_answer(404, "not_shared", "This page isn't shared with you — ask its owner.");
  co_return answer;
}

}  // namespace

// Takes the request and the route deps directly instead of a PagesCall. An empty result means the
// request is not for the outbox and the caller should look further; a GET must match the path
// exactly, a DELETE must match the id pattern.
Task<std::optional<ApiAnswer>> answer_page_outbox(ApiRequest& request, const PagesRouteDeps& deps) {
  if (request.method == "GET" && request.path == "/api/pages/outbox") {
    auto list = [dir = page_outbox_dir(deps.data_dir)] { return list_page_outbox(dir); };
    PageOutbox outbox = co_await run_blocking(std::move(list));
    co_return json_answer(200, Json{{"items", std::move(outbox.items)}, {"problems", std::move(outbox.problems)}});
  }
  if (request.method != "DELETE") co_return std::nullopt;
  auto id = match_route_pattern(R"(^/api/pages/outbox/([A-Za-z0-9-]{1,64})$)", request.path);
  if (!id) co_return std::nullopt;
  bool removed = false;
  if (is_outbox_id((*id)[0])) {
    auto remove = [file = page_outbox_dir(deps.data_dir) / ((*id)[0] + ".json")] {
      std::error_code ec;
      // fs::remove gives false without an error when the file does not exist, so "ok" is true just
      // when this request deleted a file. Deleting the same item twice answers 200 both times,
      // with true and then false.
      return fs::remove(file, ec) && !ec;
    };
    removed = co_await run_blocking(std::move(remove));
  }
  co_return json_answer(200, Json{{"ok", removed}});
}

void add_page_list_routes(PagesRoutes& routes) {
  routes.list.push_back({"GET", "/api/pages", list_pages_route});
  routes.list.push_back({"GET", "/api/pages/inbox", inbox_route});
  routes.list.push_back({"POST", "/api/pages/sync", sync_route});
}

void add_page_level_routes(PagesRoutes& routes) {
  // Paths here are relative to one page, so the empty path is the page itself and the method picks
  // the action.
  routes.page.push_back({"GET", "", read_route});
  routes.page.push_back({"PATCH", "", rename_route});
  routes.page.push_back({"DELETE", "", delete_route});
  routes.page.push_back({"POST", "/seen", seen_route});
  routes.page.push_back({"POST", "/resolve", resolve_route});
}

}  // namespace ax
