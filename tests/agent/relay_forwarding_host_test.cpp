// A screen of B reaching A, the computer B is paired with, under
// /r/<A's host id>/...: requests and sockets go over B's link to A, A's
// answers come back unchanged with the headers that keep them from acting
// on B's origin, and a computer not paired here is refused.
#include <gtest/gtest.h>

#include "agent/two_hosts.hpp"
#include "support/screen_socket.hpp"

namespace ax {
namespace {

bool has_line(const std::string& headers, std::string_view line) {
  std::string lower;
  for (char ch : headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string want;
  for (char ch : line) want += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find(want + "\r\n") != std::string::npos;
}

TEST(RelayForwardingHost, AScreensRequestsAndSocketsReachThePairedComputer) {
  test::TwoHosts t;
  auto get = [&](const std::string& target) {
    auto r = test::http_request(t.b.host->port(), "GET", target, {}, "Authorization: Bearer " + t.b.token + "\r\n");
    return r.value_or(test::PlainResponse{});
  };
  const std::string road = "/r/" + t.a_id;

  // Before the pairing: the link's refusal, with its code.
  for (const std::string& host : {t.a_id, std::string("nobody-here")}) {
    auto refused = get("/r/" + host + "/api/host");
    EXPECT_EQ(refused.status, 409) << host << refused.body;
    EXPECT_EQ(Json::parse(refused.body).value("error", ""), "not_paired") << refused.body;
    EXPECT_TRUE(has_line(refused.headers, "X-Content-Type-Options: nosniff")) << refused.headers;
  }

  ASSERT_NO_FATAL_FAILURE(t.pair());
  struct Case {
    std::string path;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"/api/host", 200, t.a.call("GET", "/api/host").body},
      {"/api/missing?x=1", 404, Json{{"error", "no_route"}}},
  };
  for (const Case& c : cases) {
    auto r = get(road + c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body << t.b.host->err();
    EXPECT_EQ(Json::parse(r.body, nullptr, false), c.body) << c.path;
    EXPECT_TRUE(has_line(r.headers, "X-Content-Type-Options: nosniff")) << r.headers;
    EXPECT_TRUE(has_line(r.headers, "Content-Security-Policy: sandbox")) << r.headers;
  }

  // A's session stream over the link: its first event arrives.
  test::ScreenSocket screen(t.b.host->port(), t.b.token, road + "/ws/sessions/0b5e7a9c-0000-4000-8000-0000000000aa");
  Json first = screen.next();
  EXPECT_EQ(first.value("t", ""), "history") << dump_compact(first);
}

}  // namespace
}  // namespace ax
