// The HTML documents the host shows inside other pages, served without the
// access token under policies that sandbox them: page frames
// (/page-frame/<id>, HTML a screen placed in the page-frame cache, served
// any number of times) and print pages (/page-print/<ticket>, a published
// page's version rendered once under a one-use ticket); and the two API
// routes through which a screen places and removes a page frame.
//
// Page frames hold screen-supplied HTML on this host's origin: their policy
// sandboxes them without same-origin rights, so their scripts never reach
// the host's cookie, storage or API.
//
// Thread safety: free functions over the page-frame cache and the
// print-ticket table, which lock themselves for one look-up or removal;
// nothing is locked while a page renders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "server/host_view.hpp"
#include "server/http_types.hpp"

namespace ax {

class PageFrameCache;
class PrintTickets;
class SharedState;

// "sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox; ",
// the pages' policy, then "; frame-ancestors 'self'" and, when `host` has
// the Host header's form, " http://<host>".
std::string page_frame_policy(std::optional<std::string_view> host);
// "sandbox allow-scripts; " and the pages' policy.
std::string print_page_policy();

// 200 with the frame's HTML and Content-Type, Cache-Control,
// Referrer-Policy, X-Content-Type-Options and the frame policy, in that
// order; 404 {"error":"not_found"} with only the JSON Content-Type for an
// unknown id. The frame stays in the cache.
HttpAnswer serve_page_frame(const PageFrameCache& cache, std::string_view id, std::optional<std::string_view> host);

// The HTML of a published page's version (0 or less: its latest), or none
// when the pages service is not there yet or the page or version cannot be
// rendered.
using RenderPrintPage = std::function<Task<std::optional<std::string>>(std::string page_id, std::int64_t version)>;

// Spends the ticket at `now` (ms since the epoch; a ticket whose expiry is
// not after it is void, and every such ticket is dropped first), renders
// its page with the pages' policy as a meta element, and answers 200 with
// Content-Type, Cache-Control, Referrer-Policy and the print policy.
// 404 {"error":"not_found"} for an unknown, used or expired ticket, no
// ticket table, or nothing rendered (the ticket is spent all the same).
Task<HttpAnswer> serve_print_page(std::shared_ptr<PrintTickets> tickets, std::string ticket, std::int64_t now,
                                  RenderPrintPage render);

// POST /api/page-frames ({"html": text} → 200 {"url": "/page-frame/<id>"};
// 400 bad_request "No page to show." for anything else; 413 too_large with
// the cache's sentence) and DELETE /api/page-frames/<id>, the id in
// `captures` (200 {"ok": whether it was there}).
ApiAnswer route_page_frames(PageFrameCache& cache, ApiRequest& request, const std::vector<std::string>& captures);

// Installs the page-frame and print-page roads of the front door and the
// page-frame API family, each once. The handlers hold `state` weakly (a
// gone state answers as an empty slot: 404) and read the clock at each
// print page; print pages render through `render`.
void install_page_frame_routes(HostView& view, std::weak_ptr<SharedState> state, RenderPrintPage render);

}  // namespace ax
