#include "connections/token_requests.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "connections/connection_vault.hpp"
#include "support/fake_team_service.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

class TokenForm : public ::testing::Test {
 protected:
  test::FakeTeamService site;
  std::string token_url() { return site.url() + "/oauth/token"; }
  std::string revoke_url() { return site.url() + "/oauth/revoke"; }
  Result<TokenFormAnswer> post(std::vector<std::pair<std::string, std::string>> fields, Client client,
                               std::string url = {}) {
    return test::run_task(post_token_form(TokenFormRequest{url.empty() ? token_url() : url, std::move(fields),
                                                           std::move(client)}));
  }
  Json last_token_request() {
    auto all = site.requests("/oauth/token");
    return all.empty() ? Json() : all.back();
  }
  static std::string header(const Json& request, const char* name) {
    return request["headers"].contains(name) ? request["headers"][name].get<std::string>() : "";
  }
};

TEST_F(TokenForm, ClientAuthenticationAsItsMethodSays) {
  site.configure_oauth(Json::parse(R"({"clients":{
    "public id":{"method":"none"},
    "post-id":{"method":"client_secret_post","secret":"post secret"},
    "basic id/1":{"method":"client_secret_basic","secret":"s p/a:ce"}}})"));
  struct Case {
    Client client;
    const char* body;
    const char* authorization;
  };
  const Case cases[] = {
      {{"public id", std::nullopt, "none"}, "grant_type=refresh_token&refresh_token=rt-x&client_id=public+id", ""},
      // A basic client without a secret sends its id in the form.
      {{"public id", std::string(), "client_secret_basic"},
       "grant_type=refresh_token&refresh_token=rt-x&client_id=public+id", ""},
      {{"post-id", "post secret", "client_secret_post"},
       "grant_type=refresh_token&refresh_token=rt-x&client_id=post-id&client_secret=post+secret", ""},
      // Each side form-encoded, then joined and base64-encoded.
      {{"basic id/1", "s p/a:ce", "client_secret_basic"}, "grant_type=refresh_token&refresh_token=rt-x",
       "Basic YmFzaWMraWQlMkYxOnMrcCUyRmElM0FjZQ=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.clientId + " " + c.client.authMethod);
    auto answer = post({{"grant_type", "refresh_token"}, {"refresh_token", "rt-x"}, {"resource", ""}}, c.client);
    ASSERT_TRUE(answer) << answer.error().message;
    // Authenticated: the stand-in goes on to the unknown refresh token.
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, Json::parse(R"({"error":"invalid_grant"})"));
    Json sent = last_token_request();
    EXPECT_EQ(sent["body"], c.body);
    EXPECT_EQ(header(sent, "authorization"), c.authorization);
    EXPECT_EQ(header(sent, "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header(sent, "accept"), "application/json");
  }
  auto wrong = post({{"grant_type", "refresh_token"}}, Client{"post-id", "not it", "client_secret_post"});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(TokenForm, AnswersAreReadAsJsonOrFormText) {
  site.configure_oauth(Json::parse(R"({"formAnswers":true})"));
  auto form = post({{"grant_type", "refresh_token"}, {"refresh_token", "rt"}}, Client{"c", std::nullopt, "none"});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 400);
  EXPECT_EQ(form->body, Json::parse(R"({"error":"invalid_grant"})"));

  struct Case {
    const char* text;
    const char* body;
  };
  const Case cases[] = {{"access_token=at%201&scope=read+write", R"({"access_token":"at 1","scope":"read write"})"},
                        {"[1,2]", R"({"[1,2]":""})"},
                        {"x", R"({"x":""})"},
                        {"a=1&a=2", R"({"a":"2"})"},
                        {"", "{}"},
                        {R"({"access_token":"j"})", R"({"access_token":"j"})"}};
  for (const Case& c : cases) {
    site.script("/oauth/token", Json::array({{{"status", 200}, {"text", c.text}}}));
    auto answer = post({{"grant_type", "x"}}, Client{"c", std::nullopt, "none"});
    ASSERT_TRUE(answer) << c.text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, Json::parse(c.body)) << c.text;
  }
}

TEST_F(TokenForm, TransportFailuresAreSentences) {
  const test::ReservedPort closed;
  auto unreachable = post({{"a", "b"}}, Client{"c", std::nullopt, "none"}, closed.url() + "/token");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message, "The service can't be reached.");

  site.script("/oauth/token", Json::array({{{"delayMs", 40000}}}));
  const auto started = std::chrono::steady_clock::now();
  auto stalled = post({{"a", "b"}}, Client{"c", std::nullopt, "none"});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "The service didn't answer in time.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
}

TEST_F(TokenForm, RevokingTheRefreshTokenThenTheAccessToken) {
  test::TempDir t;
  auto vault = test::run_task(open_connection_vault(t.path(), FileKeyStore{t / "connections-key.json"}));
  ASSERT_TRUE(vault);
  Conn c;
  c.id = "cn_1";
  Grant g;
  g.revocationEndpoint = revoke_url();
  g.client = Client{"c", std::nullopt, "none"};
  g.refreshToken = "rt-1";
  c.grant = g;
  // No access token in the grant: the cached one, even an expired one.
  (*vault)->cache_token("cn_1", CachedToken{"cached-at", 1});
  test::run_task(revoke_connection_tokens(**vault, c));
  EXPECT_EQ(site.oauth()["revoked"], Json::parse(R"(["rt-1","cached-at"])"));
  auto sent = site.requests("/oauth/revoke");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], "token=rt-1&token_type_hint=refresh_token&client_id=c");
  EXPECT_EQ(sent[1]["body"], "token=cached-at&token_type_hint=access_token&client_id=c");

  c.grant->accessToken = "at-2";
  test::run_task(revoke_connection_tokens(**vault, c));
  EXPECT_EQ(site.oauth()["revoked"], Json::parse(R"(["rt-1","cached-at","rt-1","at-2"])"));

  // Without a revocation endpoint nothing is sent.
  c.grant->revocationEndpoint.reset();
  test::run_task(revoke_connection_tokens(**vault, c));
  EXPECT_EQ(site.requests("/oauth/revoke").size(), 4u);
}

}  // namespace
}  // namespace ax
