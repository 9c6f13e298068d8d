// The pages API: every request under /api/pages answered by one dispatcher
// over a route table that the route groups fill, one file per group.
//
// The order is fixed: the outbox (answered before the pages service is
// ready), 503 "starting" while it is not, the routes of the whole list, then
// the routes of one page under /api/pages/<uuid>: the holder check first
// (404 "This page isn't on this device." for a page another account holds
// here), then the exact rests, then the patterns in the order the groups
// added them. A pattern marked `others_refused` answers 405 "method" when
// it matches with another method; anything else unmatched is 404
// "not_found".
//
// Thread safety: the table is built once and only read afterwards; each
// request is its own task, and what it reaches (the store, the service's
// locks) does its own locking.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class PagesService;

// What the host gives the family for its whole run.
struct PagesRouteDeps {
  std::filesystem::path data_dir;  // page-outbox and downloads live here
  // The address of a version's print view on this host (one-use).
  std::function<std::string(std::string page_id, std::int64_t n)> print_address;
  // The design-system service's connector status of a space ({"connected",
  // "email",...}); empty, or none answered: not connected.
  std::function<Task<std::optional<Json>>(std::string space)> design_connector_status;
};

// What a route's handler gets.
struct PagesCall {
  ApiRequest& request;
  const PagesRouteDeps& deps;
  // The pages service; null only for the outbox routes.
  std::shared_ptr<PagesService> pages;
  // The captures of the route's pattern (without the whole match); for a
  // page's routes, of the pattern over the rest of the path.
  std::vector<std::string> groups;
  // The page's id (a lower-case UUID) on a page's routes, else empty.
  std::string page_id;
  // {"device": D, "deviceName": N}: D the relay's x-pelorcast-device when
  // the request carries one, else the body's `device`; N the body's
  // `deviceName` (null when absent). Only a page's routes fill it.
  Json actor;
};

using PagesHandler = std::function<Task<ApiAnswer>(PagesCall& call)>;

struct PagesRoute {
  std::string method;
  // The path (list routes) or the rest after /api/pages/<id> (page routes):
  // taken exactly, or as a pattern when it begins with "^".
  std::string path;
  PagesHandler handler;
  // For a pattern: another method answers 405 {"error":"method"} instead of
  // going on to the next route.
  bool others_refused = false;
};

struct PagesRoutes {
  std::vector<PagesRoute> list;  // after the readiness check, before a page's routes
  std::vector<PagesRoute> page;  // under /api/pages/<id>
};

// The route groups; each adds its routes in its own file.
void add_page_list_routes(PagesRoutes& routes);     // page_level_routes.cpp
void add_page_level_routes(PagesRoutes& routes);    // page_level_routes.cpp
void add_page_design_routes(PagesRoutes& routes);   // page_design_routes.cpp
void add_page_version_routes(PagesRoutes& routes);  // page_version_routes.cpp
void add_page_comment_routes(PagesRoutes& routes);  // page_comment_routes.cpp
void add_page_share_routes(PagesRoutes& routes);    // page_share_routes.cpp

// Before the pages service is ready: GET /api/pages/outbox and DELETE
// /api/pages/outbox/<id> (page_level_routes.cpp); nullopt for any other
// request.
Task<std::optional<ApiAnswer>> answer_page_outbox(ApiRequest& request, const PagesRouteDeps& deps);

// Always exactly one answer. `pages` null: not ready yet. The body keeps
// only the members the routes read (page_body_field), before anything
// waits.
Task<ApiAnswer> dispatch_pages_api(ApiRequest& request, const PagesRouteDeps& deps,
                                   std::shared_ptr<PagesService> pages);

// Installs the family on the pages service of the request's shared state.
void install_pages_routes(HostView& view, PagesRouteDeps deps);

// Small readers the groups share. A body field is present only when the
// body is an object holding it.
const Json* page_body_field(const ApiRequest& request, std::string_view name);
// A JSON number cut towards zero (saturating); none for anything else.
std::optional<std::int64_t> page_body_number(const ApiRequest& request, std::string_view name);
std::optional<std::string> page_query(const ApiRequest& request, std::string_view name);
// The relay's x-pelorcast-device header, when the request carries one.
std::optional<std::string> page_device_header(const ApiRequest& request);

}  // namespace ax
