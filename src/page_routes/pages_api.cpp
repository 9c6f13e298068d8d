/*
 * Turns one request into one answer. The body is cut to the members the routes use, the outbox
 * gets its chance, a missing service ends in 503, and the rest is matched against a table built
 * once from the route groups. Rows for the whole list are tried first; a page's rows come after
 * its id is cut from the path and its holder is checked. PagesCall carries the captures, id and
 * actor to the chosen handler, and small shared readers give the handlers typed values out of
 * body, query and headers.
 */
#include "page_routes/pages_api.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "common/answer.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"
#include "server/answers.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace {

// Two captures: the id, in lower-case hex only, and the rest with its leading slash. A path that
// goes on with /diff after the id gives the rest "/diff"; the bare page path has none.
constexpr std::string_view kPagePath =
    R"(^/api/pages/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})(/.*)?$)";

// Built on the first call; C++ lets only one thread build a function's static. The order of the
// groups here is the order in which their patterns are tried.
const PagesRoutes& route_table() {
  static const PagesRoutes table = [] {
    PagesRoutes t;
    add_page_list_routes(t);
    add_page_design_routes(t);
    add_page_level_routes(t);
    add_page_version_routes(t);
    add_page_comment_routes(t);
    add_page_share_routes(t);
    return t;
  }();
  return table;
}

bool is_pattern(const PagesRoute& route) { return route.path.starts_with('^'); }

enum class Pick { none, run, refused };

// The route for `path` (a list path or a page's rest): exact rows first,
// then the patterns in their order.
Pick pick_route(const std::vector<PagesRoute>& rows, std::string_view method, std::string_view path,
                const PagesRoute*& chosen, std::vector<std::string>& groups) {
  // A full pass over the exact rows comes first, so an exact path wins over a pattern added before
  // it.
  for (const PagesRoute& r : rows) {
    if (!is_pattern(r) && r.method == method && r.path == path) {
      chosen = &r;
      return Pick::run;
    }
  }
  bool refused = false;
  for (const PagesRoute& r : rows) {
    if (!is_pattern(r)) continue;
    auto got = match_route_pattern(r.path, path);
    if (!got) continue;
    if (r.method == method) {
      chosen = &r;
      groups = std::move(*got);
      return Pick::run;
    }
    // A method mismatch is only remembered, as a later pattern may still match with the right
    // method; it counts when none does.
    refused = refused || r.others_refused;
  }
  return refused ? Pick::refused : Pick::none;
}

Json page_actor(const ApiRequest& request) {
  const Json* device = page_body_field(request, "device");
  const Json* name = page_body_field(request, "deviceName");
  Json actor = Json::object();
  // The body's `device` counts only when there is no header.
  if (auto header = page_device_header(request))
    actor["device"] = *header;
  else
    actor["device"] = device ? *device : Json(nullptr);
  actor["deviceName"] = name ? *name : Json(nullptr);
  return actor;
}

ApiAnswer not_found() { return json_error_answer(404, "not_found"); }

}  // namespace

// The pointer leads into the request's own body, so it holds only while that body stays unchanged.
const Json* page_body_field(const ApiRequest& request, std::string_view name) {
  if (!request.body.is_object()) return nullptr;
  auto it = request.body.find(name);
  return it == request.body.end() ? nullptr : &*it;
}

std::optional<std::int64_t> page_body_number(const ApiRequest& request, std::string_view name) {
  const Json* v = page_body_field(request, name);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  // A fraction is cut, so 2.9 gives 2 and -2.9 gives -2.
  const double d = std::trunc(v->get<double>());
  if (std::isnan(d)) return std::nullopt;
  // The literal is 2 to the 63rd, one past the largest int64, so the bound itself has to saturate
  // too; casting a double that is out of range is undefined in C++.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<std::string> page_query(const ApiRequest& request, std::string_view name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> page_device_header(const ApiRequest& request) {
  const std::string* value = find_header(request.headers, "x-pelorcast-device");
  if (value == nullptr) return std::nullopt;
  return *value;
}

Task<ApiAnswer> dispatch_pages_api(ApiRequest& request, const PagesRouteDeps& deps,
                                   std::shared_ptr<PagesService> pages) {
  // What the page routes read of the body, each through page_body_field
  // (a comment's text, anchor and session, the ids sent, a title, a
  // version and its base, a design, the people shared with, who acts): the
  // rest goes before anything waits.
  request.keep_body_members({"device", "deviceName", "session", "ids", "body", "n", "anchor", "send", "kind", "design",
                             "title", "people", "everyone", "base"});
  if (auto outbox = co_await answer_page_outbox(request, deps)) co_return std::move(*outbox);
  if (!pages) co_return json_error_answer(503, "starting");
  const PagesRoutes& table = route_table();
  PagesCall call{request, deps, pages, {}, {}, Json()};

  const PagesRoute* chosen = nullptr;
  if (pick_route(table.list, request.method, request.path, chosen, call.groups) == Pick::run)
    co_return co_await chosen->handler(call);

  auto page = match_route_pattern(kPagePath, request.path);
  if (!page) co_return not_found();
  call.page_id = (*page)[0];
  const std::string rest = (*page)[1];

  // A page another account holds on this device is not shown; a page
  // nobody holds yet is claimed on the way.
  auto hold = [pages, id = call.page_id] {
    // True for a page the store doesn't have, so that its handler gives the answer; a page that is
    // there must pass the claim.
    return !get_page(pages->store(), id) || claim_page_holder_by_id(*pages, id);
  };
  if (!co_await run_blocking(std::move(hold)))
    co_return json_error_message_answer(404, "not_found", "This page isn't on this device.");
  call.actor = page_actor(request);

  switch (pick_route(table.page, request.method, rest, chosen, call.groups)) {
    case Pick::run:
      co_return co_await chosen->handler(call);
    case Pick::refused:
      co_return json_error_answer(405, "method");
    case Pick::none:
      break;
  }
  co_return not_found();
}

void install_pages_routes(HostView& view, PagesRouteDeps deps) {
  // The handler outlives this call and dispatch takes the deps by reference, so the closure keeps
  // them in shared ownership.
  auto shared = std::make_shared<const PagesRouteDeps>(std::move(deps));
  view.api_handlers().install(
      ApiFamily::pages, [shared](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        std::shared_ptr<PagesService> pages = request.state ? request.state->pages.get() : nullptr;
        co_return co_await dispatch_pages_api(request, *shared, std::move(pages));
      });
}

}  // namespace ax
