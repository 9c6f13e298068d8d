/*
 * Checks the rules a request must pass: the access token, the link that turns a token into a
 * cookie, the forms of window and space names, the origin and content type, and the loopback test
 * for a peer's address. Most tests are tables that call the guard functions directly on made-up
 * requests or strings. No state is shared between them, so a row can be added without touching the
 * others.
 */
#include "server/request_guards.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace ax {
namespace {

using test::kToken;

// The sources are asked in a fixed order: the Authorization header, the vq_ui cookie, then the
// query's "t". The first one that has a say decides, and a wrong token there is not rescued by a
// right one further on.
TEST(RequestGuards, AccessToken) {
  const std::string t = kToken;
  struct Case {
    const char* name;
    HeaderList headers;
    QueryMap query;
    bool ok;
  };
  // What counts as having a say differs. A Bearer scheme decides even with no token after it,
  // while an empty cookie passes the question on to the query. Another scheme, "Basic" or
  // "Bearerx", is ignored. With two vq_ui cookies the first decides, even if the second is right.
  const Case cases[] = {
      {"bearer", {{"Authorization", "Bearer " + t}}, {}, true},
      {"bearer wrong beats cookie", {{"Authorization", "Bearer x"}, {"Cookie", "vq_ui=" + t}}, {}, false},
      {"bare bearer beats cookie", {{"Authorization", "Bearer "}, {"Cookie", "vq_ui=" + t}}, {}, false},
      {"bare bearer as read off the line", {{"Authorization", "Bearer"}, {"Cookie", "vq_ui=" + t}}, {{"t", t}}, false},
      {"lower-case scheme", {{"authorization", "bearer " + t}}, {}, true},
      {"upper-case scheme alone beats cookie", {{"Authorization", "BEARER"}, {"Cookie", "vq_ui=" + t}}, {}, false},
      {"lower-case scheme, wrong token beats cookie", {{"Authorization", "bearer x"}, {"Cookie", "vq_ui=" + t}}, {}, false},
      {"a longer scheme's name ignored", {{"Authorization", "Bearerx " + t}}, {{"t", "x"}}, false},
      {"other scheme ignored", {{"Authorization", "Basic abc"}}, {{"t", t}}, true},
      {"cookie", {{"Cookie", "a=1; vq_ui=" + t + "; b=2"}}, {}, true},
      {"cookie blanks", {{"Cookie", " vq_ui=" + t + " "}}, {}, true},
      {"blank before =", {{"Cookie", "vq_ui =" + t}}, {}, false},
      {"empty cookie hands over", {{"Cookie", "a=1; vq_ui="}}, {{"t", t}}, true},
      {"first cookie decides", {{"Cookie", "vq_ui=wrong"}, {"Cookie", "vq_ui=" + t}}, {}, false},
      {"query", {}, {{"t", t}}, true},
      {"empty query", {}, {{"t", ""}}, false},
      {"prefix of the token", {{"Authorization", "Bearer " + t.substr(0, 10)}}, {}, false},
      {"longer than the token", {{"Authorization", "Bearer " + t + "x"}}, {}, false},
      {"cookie with a byte outside ASCII", {{"Cookie", "vq_ui=" + t + "\x80"}}, {}, false},
      {"nothing", {}, {}, false},
  };
  for (const Case& c : cases) {
    IncomingRequest r = test::make_request("GET", "/", c.headers);
    // The query is passed as a map of its own, so the path "/" plays no part in the result.
    EXPECT_EQ(check_access_token(r, c.query, t), c.ok) << c.name;
  }
}

TEST(RequestGuards, TokenLink) {
  // Each bad value breaks one rule: "x" is no window name, 81 characters are one more than a space
  // id may have, and "a.b" contains a dot.
  std::string w3 = "w3", team = "team_1", bad_window = "x", long_space(81, 's'), dotted = "a.b";
  // With a valid window name the answer is a page that refreshes to the address, not a redirect.
  // The cookie is set by that same answer.
  HttpAnswer page = redeem_token_link(kToken, kToken, &w3, &team);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            R"(<!doctype html><meta http-equiv="refresh" content="0;url=/?window=w3&space=team_1"><title>Pelorcast</title>)");
  ASSERT_EQ(page.headers.size(), 3u);
  EXPECT_EQ(page.headers[0].second, "text/html; charset=utf-8");
  EXPECT_EQ(page.headers[1].first, "Set-Cookie");
  // 31536000 seconds are 365 days of 86400 seconds.
  EXPECT_EQ(page.headers[1].second,
            std::string("vq_ui=") + kToken + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
  EXPECT_EQ(page.headers[2].second, "no-store");

  struct Case {
    const std::string* window;
    const std::string* space;
    const char* location;
  };
  // A bad name is dropped and does not fail the link. "x" with "team_1" keeps only the space, and
  // with nothing usable left the target is "/". Without a valid window the answer is a plain 302.
  for (const Case& c : {Case{&bad_window, &team, "/?space=team_1"}, Case{nullptr, nullptr, "/"},
                        Case{nullptr, &long_space, "/"}, Case{nullptr, &dotted, "/"}}) {
    HttpAnswer a = redeem_token_link(kToken, kToken, c.window, c.space);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(*a.header("Location"), c.location);
    EXPECT_TRUE(a.body.empty());
  }
  HttpAnswer bad = redeem_token_link(kToken, "bad", nullptr, nullptr);
  EXPECT_EQ(test::brief(bad), R"(401 {"error":"bad_token"})");
  // An empty token is refused like a wrong one.
  EXPECT_EQ(redeem_token_link(kToken, "", nullptr, nullptr).status, 401);
}

TEST(RequestGuards, Names) {
  // The whole name must match: "main", or a small "w" with one to four digits. So "w9999" passes,
  // while "w10000" and "main2" do not.
  for (const char* yes : {"main", "w0", "w9999", "w12"}) EXPECT_TRUE(is_window_name(yes)) << yes;
  for (const char* no : {"w", "w10000", "x1", "W1", "main2", ""}) EXPECT_FALSE(is_window_name(no)) << no;
  EXPECT_TRUE(is_space_id(std::string(64, 'a')));
  EXPECT_FALSE(is_space_id(std::string(65, 'a')));
  // This check allows 80 characters where is_space_id stops at 64, so the two cannot stand in for
  // each other.
  EXPECT_TRUE(is_window_space_id(std::string(80, 'a')));
  EXPECT_FALSE(is_window_space_id("a/b"));
}

TEST(RequestGuards, OriginAndContentType) {
  struct Case {
    HeaderList headers;
    bool origin_ok;
    bool type_ok;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:4630"}, {"Origin", "http://127.0.0.1:4630"}, {"Content-Type", "application/json"}},
       true, true},
      {{{"Host", "127.0.0.1:4630"}, {"Origin", "https://127.0.0.1:4630"}}, false, false},
      {{{"Host", "127.0.0.1:4630"}, {"Origin", "http://evil.example"}}, false, false},
      {{{"Content-Type", " application/json; charset=utf-8"}}, true, true},
      {{{"Content-Type", "Application/JSON"}}, true, false},
      {{{"Content-Type", "text/plain"}}, true, false},
      {{{"Origin", "http://"}}, true, false},  // an absent Host counts as empty
      {{{"Host", "a/b"}, {"Origin", "http://a/b"}}, false, false},  // not a host name
      {{{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1\x80"}}, false, false},
      {{{"Content-Type", "application/json\x80"}}, true, false},
  };
  // Both rules are checked on every row because they are independent: a good origin with
  // "text/plain" passes one and fails the other. The rows have no names, so a failure reports the
  // index.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    IncomingRequest r = test::make_request("PUT", "/api/x", cases[i].headers);
    EXPECT_EQ(passes_origin_rule(r), cases[i].origin_ok) << i;
    EXPECT_EQ(passes_content_type_rule(r), cases[i].type_ok) << i;
  }
}

TEST(RequestGuards, Loopback) {
  for (const char* yes : {"127.0.0.1", "127.0.0.2", "127.255.0.1", "::1", "::ffff:127.0.0.1", "[::1]:80",
                          "127.0.0.1:5000"})
    EXPECT_TRUE(is_loopback_peer(yes)) << yes;
  for (const char* no : {"192.168.1.5", "", "::ffff:10.0.0.1", "::2", "128.0.0.1", "nonsense"})
    EXPECT_FALSE(is_loopback_peer(no)) << no;
}

}  // namespace
}  // namespace ax
