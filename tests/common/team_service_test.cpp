/*
 * Sends team service requests to a small local server and checks both the bytes that arrive and
 * the result that comes back. The fixture points PELORCAST_RELAY at that server, so requests find
 * it through the environment. A reply with an error status is still a result; a missing token or a
 * failed connection gives an error with a code.
 */
#include "common/team_service.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

TeamAccessToken token(std::optional<std::string> t) {
  // The coroutine reads t out of the closure, so the closure must outlive the task it returns.
  return [t]() -> Task<std::optional<std::string>> { co_return t; };
}

class TeamService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback must not go through a proxy of the environment.
    setenv("NO_PROXY", "127.0.0.1", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("PELORCAST_RELAY", server_.url("/").c_str(), 1);
  }
  // Cleared so that later tests in the process do not use the address of a server that is gone.
  void TearDown() override { unsetenv("PELORCAST_RELAY"); }

  // The 409 for this one path lets a test show that a refusal comes back as a status and a body.
  test::TinyServer server_{[](const std::string& line) {
    if (line.starts_with("PUT /v1/pages/p1/head")) return test::http_reply(409, R"({"error":"stale_key"})");
    return test::http_reply(201, "made");
  }};
};

TEST_F(TeamService, SendsBearerHeadersInOrderAndTheBody) {
  auto r = test::run_task(team_service_request(token("tok-1"), "PUT", "/v1/pages/p1/versions/2",
                                               {{"X-Base", "1"}, {"X-Gen", "3"}}, Bytes{'a', 0, 'b'}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  const std::string req = server_.last_request();
  EXPECT_TRUE(req.starts_with("PUT /v1/pages/p1/versions/2 HTTP/1.1\r\n")) << req;
  const auto auth = req.find("Authorization: Bearer tok-1");
  const auto base = req.find("X-Base: 1");
  const auto gen = req.find("X-Gen: 3");
  const auto type = req.find("Content-Type: application/octet-stream");
  ASSERT_NE(auth, std::string::npos) << req;
  EXPECT_LT(auth, base);
  EXPECT_LT(base, gen);
  EXPECT_LT(gen, type);
  // The length 7 is given because the body holds a zero byte: four bytes of line ends, then a, 0
  // and b. Without it the string would stop at the zero and the check would miss the rest.
  EXPECT_TRUE(req.ends_with(std::string("\r\n\r\na\0b", 7))) << req;

  // Any status is an answer; a JSON body goes as application/json.
  auto j = test::run_task(team_service_request(token("tok-1"), "PUT", "/v1/pages/p1/head", {}, Json{{"rev", 2}}));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 409);
  EXPECT_EQ(j->body, R"({"error":"stale_key"})");
  EXPECT_NE(server_.last_request().find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(server_.last_request().ends_with(R"({"rev":2})"));
}

TEST_F(TeamService, SignedOutAndUnreachable) {
  auto out = test::run_task(team_service_request(token(std::nullopt), "GET", "/v1/pages?since=0", {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "signed_out");
  EXPECT_EQ(out.error().message, "signed_out");

  // Replaces the fixture's address for the rest of this test; TearDown clears it.
  setenv("PELORCAST_RELAY", "http://127.0.0.1:1", 1);  // nothing listens there
  auto gone = test::run_task(team_service_request(token("t"), "GET", "/v1/pages?since=0", {}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "relay_unreachable");
  // The text between the parentheses is left open, so only the fixed start and end are compared.
  EXPECT_TRUE(gone.error().message.starts_with("The relay cannot be reached (")) << gone.error().message;
  EXPECT_TRUE(gone.error().message.ends_with(").")) << gone.error().message;
}

}  // namespace
}  // namespace ax
