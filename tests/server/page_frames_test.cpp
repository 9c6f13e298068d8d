/*
 * Tests how stored page frames and one-time print pages are served, from the policy text up to the
 * installed routes. A frame's HTML goes into the cache and is served by its id as often as asked.
 * A print ticket is taken out of its store first, and only then is its page rendered. The last
 * test sends requests through a fake host, where both kinds are answered without an access token.
 */
#include "server/page_frames.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "common/time_text.hpp"
#include "page_render/page_render.hpp"
#include "server/page_frame_cache.hpp"
#include "server/print_tickets.hpp"
#include "server/shared_state.hpp"

namespace ax {
namespace {

using test::brief;
using test::front;
using test::make_request;

const std::string kStrict = std::string(PAGE_CSP);

// The tests compare the whole list, so the order counts and an extra header fails. Frames are
// expected with nosniff, print pages without it.
HeaderList html_headers(std::string policy, bool nosniff) {
  HeaderList h{{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"}};
  if (nosniff) h.emplace_back("X-Content-Type-Options", "nosniff");
  h.emplace_back("Content-Security-Policy", std::move(policy));
  return h;
}

// Renders "<p>page@version</p>" for pages it knows, none for "missing";
// records what it was asked.
struct FakePages {
  std::vector<std::string> asked;
  RenderPrintPage render() {
    // The coroutine reads `this` from the lambda object, not from a copy of its own. The returned
    // callable must therefore live until its task has finished, and this object as long as the
    // callable.
    return [this](std::string page, std::int64_t version) -> Task<std::optional<std::string>> {
      // Recorded before the check for "missing", so a render that gives nothing is seen too.
      asked.push_back(page + "@" + std::to_string(version));
      if (page == "missing") co_return std::nullopt;
      co_return "<p>" + page + "@" + std::to_string(version) + "</p>";
    };
  }
};

// Sets only the method and the body. The id from the path is handed to the route separately, as
// its captures.
ApiRequest api(std::string method, Json body) {
  ApiRequest r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

TEST(PageFrames, FramePolicyAllowsTheRequestsHostOnlyInItsForm) {
  const std::string head = "sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox; " + kStrict;
  EXPECT_EQ(page_frame_policy("127.0.0.1:4630"), head + "; frame-ancestors 'self' http://127.0.0.1:4630");
  // A host with a path, one with a blank, none and an empty one add no source. The host becomes
  // part of the policy text, where a blank separates sources: "a b" would otherwise be read as
  // two.
  for (std::optional<std::string_view> host : {std::optional<std::string_view>("127.0.0.1:4630/x"),
                                               std::optional<std::string_view>("a b"),
                                               std::optional<std::string_view>(), std::optional<std::string_view>("")})
    EXPECT_EQ(page_frame_policy(host), head + "; frame-ancestors 'self'") << host.value_or("(none)");
  // The print policy has neither the popup permissions nor a frame-ancestors part.
  EXPECT_EQ(print_page_policy(), "sandbox allow-scripts; " + kStrict);
  // Never the same origin's rights: the HTML is a screen's.
  EXPECT_EQ(page_frame_policy("localhost").find("allow-same-origin"), std::string::npos);
}

TEST(PageFrames, AFrameServesAnyNumberOfTimes) {
  PageFrameCache cache;
  auto id = store_page_frame(cache, "<p>hi</p>");
  ASSERT_TRUE(id);
  // The second round shows that serving does not use up the entry.
  for (int i = 0; i < 2; ++i) {
    HttpAnswer a = serve_page_frame(cache, *id, "127.0.0.1:4630");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>hi</p>");
    EXPECT_EQ(a.headers, html_headers(page_frame_policy("127.0.0.1:4630"), true));
  }
  HttpAnswer gone = serve_page_frame(cache, "abcdefghijklmnop", std::nullopt);
  EXPECT_EQ(brief(gone), R"(404 {"error":"not_found"})");
  // An error answer carries the JSON type alone, with no page policy.
  EXPECT_EQ(gone.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"}}));
}

TEST(PageFrames, APrintTicketServesOnceAndNeverAtOrAfterItsExpiry) {
  auto tickets = std::make_shared<PrintTickets>();
  FakePages pages;
  // The time is passed in, so expiry is tested to the millisecond without waiting.
  auto print = [&](const std::string& ticket, std::int64_t now) {
    return test::run_task(serve_print_page(tickets, ticket, now, pages.render()));
  };
  // Page "p1", version 3, void from 1000 on: asked at 999 it is still good and renders as "p1@3".
  tickets->insert("ticket-aaaaaaaaaaaa", PrintTicket{"p1", 3, 1000});
  HttpAnswer a = print("ticket-aaaaaaaaaaaa", 999);
  EXPECT_EQ(a.status, 200);
  // A print page carries its policy twice, in the header and as a meta tag put into the HTML.
  EXPECT_EQ(a.body, inject_page_csp_meta("<p>p1@3</p>"));
  EXPECT_EQ(a.headers, html_headers(print_page_policy(), false));
  // Asked at the same 999 as before, so it is the first use that ended the ticket, not the time.
  EXPECT_EQ(brief(print("ticket-aaaaaaaaaaaa", 999)), R"(404 {"error":"not_found"})");

  // Expiring at the moment asked is void; an expired one goes at any ask.
  tickets->insert("ticket-bbbbbbbbbbbb", PrintTicket{"p1", 0, 1000});
  EXPECT_EQ(brief(print("ticket-bbbbbbbbbbbb", 1000)), R"(404 {"error":"not_found"})");
  tickets->insert("ticket-cccccccccccc", PrintTicket{"p2", 0, 1000});
  // Asking for an unknown ticket at 1000 also clears out the expired one. The take below passes
  // time 0, at which that ticket would still be good, so finding nothing proves it was removed and
  // not just skipped.
  EXPECT_EQ(brief(print("ticket-unknownunknown", 1000)), R"(404 {"error":"not_found"})");
  EXPECT_FALSE(tickets->take("ticket-cccccccccccc", 0));

  // Nothing rendered: the ticket is spent all the same.
  tickets->insert("ticket-dddddddddddd", PrintTicket{"missing", 2, 5000});
  EXPECT_EQ(brief(print("ticket-dddddddddddd", 10)), R"(404 {"error":"not_found"})");
  EXPECT_FALSE(tickets->take("ticket-dddddddddddd", 10));
  // Only two asks reached the renderer. The reused, the expired and the unknown ticket were turned
  // away before any rendering.
  EXPECT_EQ(pages.asked, (std::vector<std::string>{"p1@3", "missing@2"}));

  // Without a ticket store the answer is the same 404.
  EXPECT_EQ(brief(test::run_task(serve_print_page(nullptr, "ticket-aaaaaaaaaaaa", 0, pages.render()))),
            R"(404 {"error":"not_found"})");
}

TEST(PageFrames, TheApiPlacesAndRemovesFrames) {
  PageFrameCache cache;
  // Only an object with a string under "html" is accepted. A number, a null, a missing key and
  // bodies that are no object get the same 400, without an exception.
  for (const Json& body : {Json{{"html", 5}}, Json::object(), Json::array(), Json("x"), Json{{"html", nullptr}}}) {
    ApiRequest r = api("POST", body);
    Answer a = route_page_frames(cache, r, {});
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, Json({{"error", "bad_request"}, {"message", "No page to show."}})) << body;
  }
  ApiRequest big = api("POST", Json{{"html", std::string(kPageFrameBodyLimit + 1, 'x')}});
  Answer refused = route_page_frames(cache, big, {});
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body,
            Json({{"error", "too_large"}, {"message", "That page is too big to show (over 5 MB)."}}));
  // Neither the malformed bodies nor the oversized one left an entry behind.
  EXPECT_EQ(cache.size(), 0u);

  ApiRequest placing = api("POST", Json{{"html", "<b>x</b>"}});
  Answer placed = route_page_frames(cache, placing, {});
  // The status comes first because reading a missing "url" as a string would throw.
  ASSERT_EQ(placed.status, 200) << placed.body;
  const std::string url = placed.body["url"];
  ASSERT_TRUE(url.starts_with("/page-frame/")) << url;
  const std::string id = url.substr(std::string_view("/page-frame/").size());
  EXPECT_EQ(*find_page_frame(cache, id), "<b>x</b>");
  // The first removal finds the frame, the second does not and says so with false in "ok".
  for (bool want : {true, false}) {
    ApiRequest removing = api("DELETE", Json::object());
    EXPECT_EQ(route_page_frames(cache, removing, {id}).body, Json({{"ok", want}}));
  }
}

TEST(PageFrames, TheFrontDoorServesThemWithoutTheToken) {
  test::FakeHost host;
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  state->print_tickets.set(std::make_shared<PrintTickets>());
  FakePages pages;
  // The routes call the renderer of `pages` later on, so `pages` must outlive the requests below.
  install_page_frame_routes(host, state, pages.render());
  auto id = store_page_frame(state->page_frames, "<i>f</i>");
  ASSERT_TRUE(id);
  HttpAnswer frame = front(host, make_request("GET", "/page-frame/" + *id, {{"Host", "127.0.0.1:4630"}}));
  EXPECT_EQ(brief(frame), "200 <i>f</i>");
  // The request's Host header has to reach the policy, or a page at that address could not be
  // named there as a permitted parent.
  EXPECT_EQ(*frame.header("Content-Security-Policy"), page_frame_policy("127.0.0.1:4630"));
  // Other methods take the web client's road.
  EXPECT_EQ(front(host, make_request("POST", "/page-frame/" + *id)).status, 401);

  // The installed route takes the time from the real clock, so the ticket gets a minute from now.
  state->print_tickets.get()->insert("ticket-eeeeeeeeeeee", PrintTicket{"p9", 1, now_ms() + 60000});
  EXPECT_EQ(brief(front(host, make_request("GET", "/page-print/ticket-eeeeeeeeeeee"))),
            "200 " + inject_page_csp_meta("<p>p9@1</p>"));
  EXPECT_EQ(brief(front(host, make_request("GET", "/page-print/ticket-eeeeeeeeeeee"))),
            R"(404 {"error":"not_found"})");

  // A gone state reads as empty slots.
  state.reset();
  // The frame was still served above. The 404 shows that the routes do not keep the state alive
  // themselves: an owning pointer in them would still find it.
  EXPECT_EQ(brief(front(host, make_request("GET", "/page-frame/" + *id))), R"(404 {"error":"not_found"})");
}

}  // namespace
}  // namespace ax
