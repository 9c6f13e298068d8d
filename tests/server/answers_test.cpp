#include "server/answers.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace ax {
namespace {

TEST(Answers, BytesAnswerStatusAndHeaders) {
  // 99 and 1000 lie just outside the three-digit statuses; both become 500 instead of going out as
  // given.
  EXPECT_EQ(bytes_answer(99, "", std::nullopt).status, 500);
  EXPECT_EQ(bytes_answer(1000, "", std::nullopt).status, 500);
  HttpAnswer a = bytes_answer(204, "", std::nullopt);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(*a.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(*a.header("Cache-Control"), "no-store");
  // A content type with a line break in it gives way to the JSON default, so it can't begin a
  // header line of its own.
  EXPECT_EQ(*bytes_answer(200, "", "text/plain\n").header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(*bytes_answer(200, "", "text/css").header("Content-Type"), "text/css");
}

TEST(Answers, JsonAnswerIsCompactInOrder) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({true, "x"});
  HttpAnswer a = send_json_answer(201, v);
  EXPECT_EQ(a.status, 201);
  // Keys come out in the order they were put in, z before a; a writer that sorts them would fail
  // here.
  EXPECT_EQ(a.body, R"({"z":1,"a":[true,"x"]})");
  EXPECT_EQ(send_json_error(413, "too_large", "That is too much to send at once.").body,
            R"({"error":"too_large","message":"That is too much to send at once."})");
}

TEST(Answers, HostForm) {
  struct Case {
    std::string value;
    bool host_form;
  };
  for (const auto& c : {Case{"127.0.0.1:4630", true}, Case{"localhost", true}, Case{"[::1]:4630", true},
                        Case{"my-box.local", true}, Case{"a/b", false}, Case{"-x", false}, Case{"", false},
                        Case{"host:123456", false}, Case{std::string(254, 'a'), false},
                        Case{std::string(253, 'a'), true}, Case{"[zz]", false}, Case{"h ost", false}}) {
    EXPECT_EQ(is_host_header_form(c.value), c.host_form) << c.value;
  }
}

TEST(Answers, SecurityHeadersCarryTheSocketSource) {
  std::string with = web_client_csp("127.0.0.1:4630");
  EXPECT_NE(with.find("connect-src 'self' ws://127.0.0.1:4630; frame-src"), std::string::npos);
  // A malformed host and a missing one must give the same policy, with connect-src left at 'self'.
  for (std::optional<std::string_view> bad : {std::optional<std::string_view>("a/b"),
                                              std::optional<std::string_view>(std::nullopt)}) {
    std::string csp = web_client_csp(bad);
    EXPECT_NE(csp.find("connect-src 'self'; frame-src 'self' http://localhost:* http://127.0.0.1:*;"),
              std::string::npos);
    EXPECT_TRUE(csp.ends_with("base-uri 'self'; form-action 'self'; frame-ancestors 'none'"));
  }
  HttpAnswer a = bytes_answer(200, "", "text/html; charset=utf-8");
  add_security_headers(a, "[::1]:80");
  // The four added headers follow the two that bytes_answer set, hence the indexes from 2. ASSERT
  // ends the test before those indexes could run past the end.
  ASSERT_EQ(a.headers.size(), 6u);
  EXPECT_EQ(a.headers[2].first, "Content-Security-Policy");
  EXPECT_NE(a.headers[2].second.find("ws://[::1]:80"), std::string::npos);
  EXPECT_EQ(a.headers[3], (std::pair<std::string, std::string>{"X-Frame-Options", "DENY"}));
  EXPECT_EQ(a.headers[4], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
  EXPECT_EQ(a.headers[5], (std::pair<std::string, std::string>{"Referrer-Policy", "no-referrer"}));
}

TEST(Answers, PatternsAreSearchedAndCompiledOnce) {
  EXPECT_TRUE(route_pattern_matches("b/c", "/a/b/c/d"));
  EXPECT_FALSE(route_pattern_matches("^b/c", "/a/b/c/d"));
  auto g = match_route_pattern("^/x/([0-9]+)(?:/(y))?$", "/x/42");
  ASSERT_TRUE(g);
  // The optional group took no part in the match, yet it keeps its place as an empty string, so
  // later captures don't shift.
  EXPECT_EQ(*g, (std::vector<std::string>{"42", ""}));
  EXPECT_THROW(cached_route_regex("(unclosed"), std::runtime_error);

  const re2::RE2* seen[8];
  std::vector<std::thread> threads;
  // The pattern is used nowhere else here, so the threads may race to compile it. Every thread
  // writes its own slot and needs no lock; equal addresses show that they share one compiled
  // object.
  for (auto& s : seen) threads.emplace_back([&s] { s = &cached_route_regex("^/fresh/pattern/[a-z]+$"); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace ax
