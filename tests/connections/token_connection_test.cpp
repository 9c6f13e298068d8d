#include "connections/token_connection.hpp"

#include <gtest/gtest.h>

#include "connections/connection_store.hpp"
#include "connections/vault_rig.hpp"
#include "support/fake_team_service.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

class TokenConnection : public test::VaultRig {
 protected:
  test::FakeTeamService site;
  Result<Conn> add(const std::string& body) {
    return test::run_task(add_token_connection(v, "personal", "Personal", "u", Json::parse(body)));
  }
};

TEST_F(TokenConnection, TheChecksInOrderAndTheRecord) {
  const std::string no_header = "“X_A” isn't a header Pelorcast can send.";
  struct Case {
    std::string body;
    std::string refusal;  // empty: stored
  };
  const std::vector<Case> cases = {
      {R"({"service":"api","name":"my-api","secret":" API_TOKEN ","domains":["api.example.com"]})", ""},
      {R"({"service":"api","name":"other","secret":"1TOKEN","domains":["api.example.com"]})",
       "Name the secret it uses (Settings → You → Your secrets)."},
      {R"({"service":"api","name":"other","secret":"T","domains":["not a domain!"]})",
       "The domains it may be sent to (api.example.com)."},
      {R"({"service":"bitbucket","secret":"BB","domains":"bad domain!"})", ""},
      {R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp","headers":{"X_A":"{{secret:T}}"}})",
       no_header},
      {R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp","headers":{"X-A":")" +
           std::string(2001, 'a') + R"("}})",
       "“X-A” isn't a header Pelorcast can send."},
      {R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp","headers":{"X-A":"plain"}})",
       "X-A: write the token as {{secret:NAME}} — keep it as a secret first (Settings → You → Your secrets)."},
      {R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp"})", "Name a header and the secret it uses."},
      {R"({"service":"github","name":"gh","secret":"9x"})",
       "Name the secret that holds the token (Settings → You → Your secrets)."},
      {R"({"service":"github","name":"gh","secret":"GH_TOKEN"})", ""},
      {R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp","headers":{"Authorization":"Bearer {{secret:TOKEN}}"}})",
       ""},
      {R"({"service":"bitbucket","name":"my-api","secret":"BB"})",
       "This space already has a connection called my-api: choose another name."},
  };
  for (const Case& c : cases) {
    auto added = add(c.body);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(added) << c.body;
      EXPECT_EQ(added.error().message, c.refusal) << c.body;
      continue;
    }
    ASSERT_TRUE(added) << c.body << ": " << added.error().message;
    EXPECT_GT(added->connectedAt, 0);
  }
  auto by_name = [&](const std::string& name) {
    for (const Conn& c : list_space_connections(*v, "personal", "u"))
      if (c.name == name) return c;
    return Conn{};
  };
  Conn my_api = by_name("my-api");
  EXPECT_EQ(my_api.auth, "api");
  EXPECT_EQ(my_api.secret, "API_TOKEN");
  EXPECT_EQ(my_api.domains, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(my_api.label, "api.example.com");  // a custom API: its first domain
  Conn bitbucket = by_name("bitbucket");
  EXPECT_EQ(bitbucket.domains, std::vector<std::string>{"api.bitbucket.org"});  // the body's were refused
  Conn gh = by_name("gh");
  EXPECT_EQ(gh.auth, "header");
  EXPECT_EQ(gh.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer {{secret:GH_TOKEN}}"}}));
  EXPECT_EQ(gh.secret, "");
  EXPECT_EQ(by_name("srv").headers.at("Authorization"), "Bearer {{secret:TOKEN}}");
  EXPECT_EQ(published.size(), 4u);

  // Adding again under the same name and service keeps the id and drops
  // what the old record held, its tokens revoked at their service first.
  Conn held = by_name("srv");
  held.auth = "oauth";
  Grant g;
  g.revocationEndpoint = site.url() + "/oauth/revoke";
  g.refreshToken = "rt-old";
  g.client = Client{"client-a", std::nullopt, "none"};
  held.grant = g;
  store_connection(*v, held);
  v->cache_token(held.id, CachedToken{"at-old", 1});
  auto again = add(R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp","headers":{"X-Key":"{{secret:K}}"}})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, held.id);
  EXPECT_FALSE(by_name("srv").grant);
  EXPECT_EQ(by_name("srv").auth, "header");
  EXPECT_EQ(site.oauth()["revoked"], Json::parse(R"(["rt-old","at-old"])"));
  EXPECT_FALSE(v->cached_token(held.id));
}

}  // namespace
}  // namespace ax
