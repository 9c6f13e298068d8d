// Page frames and print pages of the built ax-host: a screen places HTML
// through the API and any page loads it without the token, under the
// sandboxing policy; a print ticket the PDF download makes (the desktop
// app played through the host's standard streams) serves its page once.
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_routes/pages_host.hpp"
#include "server/raw_http.hpp"

namespace ax {
namespace {

using test::page_id;

// Compared as exact text in three places: after the frame's sandbox directive, after the print
// page's, and inside the print page's meta tag. Directive order and spacing therefore matter, not
// just the set of directives.
const std::string kStrict =
    "default-src 'none'; img-src data: blob:; media-src data: blob:; font-src data:; "
    "style-src 'unsafe-inline' data:; script-src 'unsafe-inline'; connect-src 'none'; "
    "frame-src 'none'; form-action 'none'; base-uri 'none'";

// The answer's headers among those these pages set, in the order sent.
std::vector<std::string> page_headers(const std::string& head) {
  std::vector<std::string> out;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // the status line
  while (std::getline(lines, line)) {
    // getline splits at the newline only, so the carriage return that ends an HTTP header line has
    // to go before whole lines can be compared.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Names match by exact case at the start of the line. X-Frame-Options is collected although no
    // expected list holds it, so a page that sent it would fail the comparison.
    for (std::string name : {"Content-Type:", "Cache-Control:", "Referrer-Policy:", "X-Content-Type-Options:",
                             "Content-Security-Policy:", "X-Frame-Options:"}) {
      if (line.starts_with(name)) out.push_back(line);
    }
  }
  return out;
}

class PageFramesHost : public ::testing::Test {
 protected:
  // A GET without the token, with the Host header given.
  test::RawAnswer get(const std::string& target, const std::string& host_header) {
    // A raw connection lets the test choose the Host header, even a malformed one, and sends no
    // Authorization header.
    test::RawConnection c(host.host->port());
    EXPECT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\n\r\n"));
    return c.read_answer().value_or(test::RawAnswer{});
  }
  // Reads the running host's port, so it is called only after the host has started.
  std::string here() const { return "127.0.0.1:" + std::to_string(host.host->port()); }

  test::PagesHost host;
};

TEST_F(PageFramesHost, AFrameIsPlacedLoadedAnyNumberOfTimesAndRemoved) {
  host.start();
  auto placed = host.call_json("POST", "/api/page-frames", Json{{"html", "<p>hi</p><script>1</script>"}});
  ASSERT_EQ(placed.status, 200) << placed.body;
  const std::string url = placed.body["url"];
  ASSERT_TRUE(url.starts_with("/page-frame/")) << url;

  const std::string head = "sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox; " + kStrict;
  const struct {
    // The policy depends on the Host header: a plain host and port is added to frame-ancestors as
    // an http origin, while one with "/x" after it leaves only 'self'. The third entry repeats the
    // first, showing that neither earlier load used the frame up or changed its answer.
    std::string host_header, ancestors;
  } hosts[] = {{here(), "'self' http://" + here()}, {here() + "/x", "'self'"}, {here(), "'self' http://" + here()}};
  for (const auto& h : hosts) {
    test::RawAnswer a = get(url, h.host_header);
    EXPECT_EQ(a.status, 200) << h.host_header;
    EXPECT_EQ(a.body, "<p>hi</p><script>1</script>");
    EXPECT_EQ(page_headers(a.head), (std::vector<std::string>{
                                        "Content-Type: text/html; charset=utf-8", "Cache-Control: no-store",
                                        "Referrer-Policy: no-referrer", "X-Content-Type-Options: nosniff",
                                        "Content-Security-Policy: " + head + "; frame-ancestors " + h.ancestors}))
        << a.head;
  }
  // Only GET loads a frame: a POST takes the web client's road.
  auto posted = host.call("POST", url, "{}");
  // The error is "no_ui", not the "not_found" of a removed frame, which tells the two 404 answers
  // apart.
  EXPECT_EQ(posted.status, 404);
  EXPECT_EQ(posted.body, Json({{"error", "no_ui"}}));

  const struct {
    std::string body;
    int status;
    Json answer;
  } refused[] = {
      {R"({"html":5})", 400, Json{{"error", "bad_request"}, {"message", "No page to show."}}},
      {"", 400, Json{{"error", "bad_request"}, {"message", "No page to show."}}},
      {dump_compact(Json{{"html", std::string(5308417, 'x')}}), 413,
       Json{{"error", "too_large"}, {"message", "That page is too big to show (over 5 MB)."}}},
  };
  for (const auto& c : refused) {
    auto r = host.call("POST", "/api/page-frames", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 20);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 20);
  }

  // Cuts the 12 characters of the prefix, so "/page-frame/abc" becomes "/api/page-frames/abc". The
  // second DELETE answers ok false instead of an error.
  const std::string removal = "/api/page-frames/" + url.substr(std::string_view("/page-frame/").size());
  EXPECT_EQ(host.call("DELETE", removal).body, Json({{"ok", true}}));
  EXPECT_EQ(host.call("DELETE", removal).body, Json({{"ok", false}}));
  test::RawAnswer gone = get(url, here());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"not_found"})");
  EXPECT_EQ(page_headers(gone.head), (std::vector<std::string>{"Content-Type: application/json; charset=utf-8"}))
      << gone.head;
}

// Page 1 with versions 1 and 2 (the latest), the person signed in, this
// test playing the desktop app; `more` is the host's further environment.
void start_with_page(test::PagesHost& host, std::map<std::string, std::string> more = {}) {
  host.sign_in("u-me");
  host.seed([](PageStore& store) {
    // ASSERT_TRUE leaves only this lambda when it fails; start_with_page goes on to start the
    // host.
    ASSERT_TRUE(put_page(store, test::test_page(page_id(1), "Plan", 100)));
    test::put_test_version(store, page_id(1), 1, "one", "<p>one</p>");
    test::put_test_version(store, page_id(1), 2, "two", "<p>two</p>");
  });
  host.start({}, true, std::move(more));
}

TEST_F(PageFramesHost, APrintTicketServesItsPageOnce) {
  start_with_page(host);
  // The POST is answered only once the app has replied, so it runs on its own thread while this
  // one plays the app. It asks for version 1 though 2 is the latest, so finding "one" below proves
  // that n was honoured.
  auto asking = std::async(std::launch::async,
                           [&] { return host.call("POST", "/api/pages/" + page_id(1) + "/pdf", R"({"n":1})"); });
  Json asked = host.next_app_request();
  ASSERT_TRUE(asked.is_object());
  ASSERT_EQ(asked["op"], "pdf");
  const std::string url = asked["url"];
  const std::string prefix = "http://" + here();
  ASSERT_TRUE(url.starts_with(prefix + "/page-print/")) << url;
  // The app is given an absolute URL; get() needs only the path.
  const std::string target = url.substr(prefix.size());

  test::RawAnswer a = get(target, here());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<p>one</p>"), std::string::npos) << a.body;
  // The page carries the policy in its own markup too, without the sandbox directive, which
  // browsers ignore in a meta tag.
  EXPECT_NE(a.body.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + kStrict + "\">"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(page_headers(a.head),
            (std::vector<std::string>{"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store",
                                      "Referrer-Policy: no-referrer",
                                      "Content-Security-Policy: sandbox allow-scripts; " + kStrict}))
      << a.head;
  // The PDF request is still open here, so it is the first load, not the end of the request, that
  // voids the ticket.
  test::RawAnswer again = get(target, here());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"not_found"})");

  host.answer_app(asked["id"], Json{{"cancelled", true}});
  EXPECT_EQ(asking.get().body, Json({{"cancelled", true}}));
}

TEST_F(PageFramesHost, APrintTicketIsVoidAtItsExpiry) {
  // Tickets that expire the moment they are made.
  start_with_page(host, {{"VQ_PRINT_TICKET_MS", "0"}});
  auto asking = std::async(std::launch::async,
                           [&] { return host.call("POST", "/api/pages/" + page_id(1) + "/pdf", R"({"n":2})"); });
  Json asked = host.next_app_request();
  ASSERT_TRUE(asked.is_object());
  const std::string url = asked["url"];
  // This is the ticket's first load, so the 404 comes from expiry and not from earlier use.
  test::RawAnswer a = get(url.substr(url.find("/page-print/")), here());
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"not_found"})");
  // The POST still waits for the app although its ticket is dead, and a cancelled answer ends it
  // with status 200.
  host.answer_app(asked["id"], Json{{"cancelled", true}});
  EXPECT_EQ(asking.get().status, 200);
}

}  // namespace
}  // namespace ax
