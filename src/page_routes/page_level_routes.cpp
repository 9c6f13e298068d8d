// The routes of the whole list (the outbox, the list, the inbox, sync now)
// and of one page as a whole (read, rename, delete or leave, seen,
// resolve).
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/answer.hpp"
#include "common/files.hpp"
#include "page_routes/pages_api.hpp"
#include "server/answers.hpp"
#include "pages/page_lists.hpp"
#include "pages/page_sync.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"
#include "tools/tool_helpers.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

bool is_outbox_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

Task<std::optional<ApiAnswer>> answer_page_outbox(ApiRequest& request, const PagesRouteDeps& deps) {
  if (request.method == "GET" && request.path == "/api/pages/outbox") {
    auto list = [dir = page_outbox_dir(deps.data_dir)] { return list_page_outbox(dir); };
    Json items = co_await run_blocking(std::move(list));
    co_return json_answer(200, Json{{"items", std::move(items)}});
  }
  if (request.method != "DELETE") co_return std::nullopt;
  auto id = match_route_pattern(R"(^/api/pages/outbox/([A-Za-z0-9-]{1,64})$)", request.path);
  if (!id) co_return std::nullopt;
  bool removed = false;
  if (is_outbox_id((*id)[0])) {
    auto remove = [file = page_outbox_dir(deps.data_dir) / ((*id)[0] + ".json")] {
      std::error_code ec;
      return fs::remove(file, ec) && !ec;
    };
    removed = co_await run_blocking(std::move(remove));
  }
  co_return json_answer(200, Json{{"ok", removed}});
}

void add_page_list_routes(PagesRoutes& routes) {
  routes.list.push_back({"POST", "/api/pages/sync", [](PagesCall& call) -> Task<ApiAnswer> {
                           co_await sync_pages(call.pages);
                           std::optional<std::string> error = call.pages->last_sync_error();
                           co_return json_answer(200, Json{{"error", error ? Json(*error) : Json(nullptr)}});
                         }});
}

void add_page_level_routes(PagesRoutes& routes) {
  routes.page.push_back({"POST", "/seen", [](PagesCall& call) -> Task<ApiAnswer> {
                           auto mark = [pages = call.pages, id = call.page_id] { mark_page_seen(pages->store(), id); };
                           co_await run_blocking(std::move(mark));
                           co_return json_answer(200, Json{{"ok", true}});
                         }});
}

}  // namespace ax
