/*
 * Serves stored page frames and one-use print pages as sandboxed HTML, and lets a screen place or
 * remove frames through the API. The installed handlers take what they need from the request and
 * the shared state, then pass it to the serve and route functions, which work on the cache or
 * ticket table they are given. Both kinds of page leave through html_answer, each with its own
 * policy.
 */
#include "server/page_frames.hpp"

#include <utility>

#include "common/time_text.hpp"
#include "page_render/page_render.hpp"
#include "server/answers.hpp"
#include "server/page_frame_cache.hpp"
#include "server/print_tickets.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace {

HttpAnswer html_answer(std::string html, std::string policy, bool nosniff) {
  HttpAnswer a;
  a.headers.emplace_back("Content-Type", std::string(kHtmlContentType));
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  if (nosniff) a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Content-Security-Policy", std::move(policy));
  a.body = std::move(html);
  return a;
}

HttpAnswer frame_not_found() {
  HttpAnswer a;
  a.status = 404;
  a.headers.emplace_back("Content-Type", std::string(kJsonContentType));
  a.body = R"({"error":"not_found"})";
  return a;
}

// The parameters are taken by value so that they live in the coroutine's frame after the installed
// handler has returned.
Task<HttpAnswer> answer_page_frame(std::weak_ptr<SharedState> state, std::string id,
                                   std::optional<std::string> host) {
  auto s = state.lock();
  if (!s) co_return frame_not_found();
  co_return serve_page_frame(s->page_frames, id, host);
}

Task<HttpAnswer> answer_print_page(std::weak_ptr<SharedState> state, std::string ticket, RenderPrintPage render) {
  std::shared_ptr<PrintTickets> tickets;
  // The state is held only for this statement. A slow render therefore keeps the ticket table
  // alive but not the whole state; a gone state leaves the table null, which answers 404.
  if (auto s = state.lock()) tickets = s->print_tickets.get();
  co_return co_await serve_print_page(std::move(tickets), std::move(ticket), now_ms(), std::move(render));
}

}  // namespace

// Leaving allow-same-origin out of the sandbox gives the document an opaque origin. The cached
// scripts run, but without this host's origin rights.
std::string page_frame_policy(std::optional<std::string_view> host) {
  std::string policy = "sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox; ";
  policy += PAGE_CSP;
  policy += "; frame-ancestors 'self'";
  // The host comes from a request header and is joined into the policy as text, so its form is
  // checked first: a semicolon in it would start a new directive. Without a well-formed host the
  // policy ends at 'self'.
  if (host && is_host_header_form(*host)) {
    policy += " http://";
    policy += *host;
  }
  return policy;
}

std::string print_page_policy() { return "sandbox allow-scripts; " + std::string(PAGE_CSP); }

HttpAnswer serve_page_frame(const PageFrameCache& cache, std::string_view id, std::optional<std::string_view> host) {
  PageFrameBody body = find_page_frame(cache, id);
  if (!body) return frame_not_found();
  // The HTML is copied into the answer; the cached string is shared and const, so it stays as it
  // was for later loads.
  return html_answer(*body, page_frame_policy(host), true);
}

Task<HttpAnswer> serve_print_page(std::shared_ptr<PrintTickets> tickets, std::string ticket, std::int64_t now,
                                  RenderPrintPage render) {
  std::optional<PrintTicket> record;
  // The ticket is taken before the render is awaited, so a second request arriving during the
  // render finds it already spent.
  if (tickets) record = tickets->take(ticket, now);
  if (!record || !render) co_return send_json_error(404, "not_found");
  std::optional<std::string> html = co_await render(std::move(record->page_id), record->version);
  if (!html) co_return send_json_error(404, "not_found");
  co_return html_answer(inject_page_csp_meta(*html), print_page_policy(), false);
}

ApiAnswer route_page_frames(PageFrameCache& cache, ApiRequest& request, const std::vector<std::string>& captures) {
  if (request.method == "DELETE") {
    // Without a captured id, or with an unknown one, the answer is still 200, with "ok" false.
    bool gone = !captures.empty() && forget_page_frame(cache, captures[0]);
    return json_answer(200, Json{{"ok", gone}});
  }
  // Every method other than DELETE is handled as placing a frame.
  Json* html = nullptr;
  if (request.body.is_object()) {
    auto it = request.body.find("html");
    if (it != request.body.end() && it->is_string()) html = &*it;
  }
  if (!html) return json_error_message_answer(400, "bad_request", "No page to show.");
  // Moves the text out of the parsed request to avoid copying megabytes. The request's "html"
  // value must not be read after this, even when the store refuses the body.
  auto id = store_page_frame(cache, std::move(html->get_ref<std::string&>()));
  if (!id) return json_error_message_answer(413, "too_large", id.error().message);
  return json_answer(200, Json{{"url", "/page-frame/" + *id}});
}

void install_page_frame_routes(HostView& view, std::weak_ptr<SharedState> state, RenderPrintPage render) {
  view.plain_handlers().install(
      PlainRoute::page_frame,
      [state](const IncomingRequest& request, RequestBody&, std::vector<std::string> captures) {
        std::optional<std::string> host;
        if (auto value = request.header_text("host")) host = std::string(*value);
        // The route has to supply one capture; at() throws if there is none.
        return answer_page_frame(state, std::move(captures.at(0)), std::move(host));
      });
  view.plain_handlers().install(
      PlainRoute::page_print,
      [state, render = std::move(render)](const IncomingRequest&, RequestBody&, std::vector<std::string> captures) {
        // The stored handler serves many requests, so `render` is copied for each one and never
        // moved out.
        return answer_print_page(state, std::move(captures.at(0)), render);
      });
  view.api_handlers().install(
      ApiFamily::page_frames,
      [state](ApiRequest& request, const std::vector<std::string>& captures) -> Task<std::optional<ApiAnswer>> {
        auto s = state.lock();
        // Here a gone state answers 503 "starting", unlike the two page routes, which answer 404.
        if (!s) co_return json_error_answer(503, "starting");
        co_return route_page_frames(s->page_frames, request, captures);
      });
}

}  // namespace ax
