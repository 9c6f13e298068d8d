// The rules of MCP OAuth discovery and of a connect's finish that need no
// server: which discovered addresses are taken, the challenge's quoted
// parameters, the ways back a screen may give, and
// a flow's age and answer checks before any request.
#include "connections/mcp_discovery.hpp"

#include <gtest/gtest.h>

#include "connections/connect_flows.hpp"
#include "connections/oauth_connect.hpp"
#include "common/time_text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(McpDiscovery, DiscoveredAddressesArePlainHttpOnlyBesideALoopbackServer) {
  struct Case {
    const char* address;
    bool beside_loopback;
    bool beside_remote;
  };
  const Case cases[] = {
      {"https://auth.example.com/token", true, true},
      {"http://127.0.0.1:8080/token", true, false},
      {"http://localhost/token", true, false},
      {"https://127.0.0.1:8443/token", true, true},
      {"http://auth.example.com/token", false, false},
      {"http://[::1]:8080/token", false, false},
      {"ftp://auth.example.com/token", false, false},
      {"not an address", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_discovered_address_allowed(c.address, true), c.beside_loopback) << c.address;
    EXPECT_EQ(is_discovered_address_allowed(c.address, false), c.beside_remote) << c.address;
  }
  EXPECT_TRUE(is_loopback_web_address("http://localhost:3000/mcp"));
  EXPECT_FALSE(is_loopback_web_address("https://mcp.example.com/mcp"));
}

// The parameter's name matches whatever its case, so Resource_Metadata is found as
// resource_metadata. An unquoted value counts as absent, and xscope must not be taken for scope.
TEST(McpDiscovery, ChallengeParametersAreQuotedOnly) {
  const std::string challenge =
      R"(Bearer error="invalid_token", Resource_Metadata="https://a.example/prm", scope="read write")";
  EXPECT_EQ(www_authenticate_param(challenge, "resource_metadata"), "https://a.example/prm");
  EXPECT_EQ(www_authenticate_param(challenge, "scope"), "read write");
  EXPECT_EQ(www_authenticate_param(challenge, "error"), "invalid_token");
  EXPECT_EQ(www_authenticate_param("Bearer scope=read", "scope"), std::nullopt);
  EXPECT_EQ(www_authenticate_param(R"(Bearer xscope="read")", "scope"), std::nullopt);
}

TEST(McpDiscovery, WaysBackAScreenMayGive) {
  EXPECT_TRUE(is_usable_redirect_uri("http://127.0.0.1:12345/oauth/callback"));
  EXPECT_TRUE(is_usable_redirect_uri("http://127.0.0.1:80/oauth/callback"));
  EXPECT_TRUE(is_usable_redirect_uri(kAppRedirectUri));
  for (const char* uri : {"http://127.0.0.1:1/oauth/callback", "http://localhost:12345/oauth/callback",
                          "http://127.0.0.1:123456/oauth/callback", "https://127.0.0.1:1234/oauth/callback",
                          "http://127.0.0.1:1234/oauth/callback?x=1", ""})
    EXPECT_FALSE(is_usable_redirect_uri(uri)) << uri;
}

// Works on a real vault in a temporary folder, but puts the flows in by hand, so their start times
// can be chosen freely.
class Finish : public ::testing::Test {
 protected:
  test::TempDir t;
  std::shared_ptr<ConnectionVault> v;

  void SetUp() override {
    auto opened = test::run_task(open_connection_vault(t.path(), FileKeyStore{t / "connections-key.json"}));
    ASSERT_TRUE(opened);
    v = *opened;
  }
  // A flow has two handles: the id, by which find() looks it up, and the state, by which an answer
  // coming back is matched to it.
  ConnectFlow flow(std::string id, std::string state, std::int64_t started_at, std::string name = "tracker") {
    ConnectFlow f;
    f.id = std::move(id);
    f.state = std::move(state);
    f.started_at = started_at;
    f.connection.id = "cn_00000000000000aa";
    f.connection.space = "personal";
    f.connection.name = std::move(name);
    f.connection.service = "mcp";
    f.connection.label = "Tracker";
    return f;
  }
  // Turns success and failure into one text, so a test can compare either with a single line.
  std::string finish(QueryMap params) {
    auto r = test::run_task(finish_connection(v, std::move(params)));
    return r ? std::string("connected") : r.error().message;
  }
};

// Every answer here is settled from the flow and the parameters alone, without a token request. An
// absent, empty or unknown state gives the same message, so the caller does not learn which it
// was.
TEST_F(Finish, AnswersCheckedBeforeTheExchange) {
  const std::int64_t now = now_ms();
  const std::int64_t limit = v->connect_flows().limit_ms();
  v->connect_flows().put(flow("00000000000000a2", "state-denied", now, "denied"), now);
  v->connect_flows().put(flow("00000000000000a3", "state-error", now, "error"), now);
  // put() drops flows too old for the time it is given. With now - limit this flow is 1000 ms old
  // and is kept; with now it would be limit + 1000 ms old and gone before finish() could call it
  // late. For the same reason it goes in last.
  v->connect_flows().put(flow("00000000000000a1", "state-old", now - limit - 1000, "old"), now - limit);
  const std::string no_flow =
      "This answer doesn't belong to a connection Pelorcast started (or it ended). Start again.";
  EXPECT_EQ(finish({}), no_flow);
  EXPECT_EQ(finish({{"state", ""}}), no_flow);
  EXPECT_EQ(finish({{"state", "someone-else"}}), no_flow);
  EXPECT_EQ(finish({{"state", "state-old"}, {"code", "c"}}), "That took too long: start again.");
  EXPECT_EQ(finish({{"state", "state-denied"}, {"error", "access_denied"}, {"error_description", "no"}}),
            "You did not allow it.");
  EXPECT_EQ(finish({{"state", "state-error"}, {"error", "server_error"}, {"error_description", "Down for a bit"}}),
            "Tracker said: Down for a bit");
  // Each flow took its one answer.
  EXPECT_EQ(finish({{"state", "state-denied"}}), no_flow);
  // Ended flows stay listed with their outcome, so a screen can still show why one failed. The old
  // flow comes first although it was put last.
  Json listed = v->connect_flows().list_json("personal", "");
  ASSERT_EQ(listed.size(), 3u) << listed;
  EXPECT_EQ(listed[0]["error"], "That took too long: start again.");
  EXPECT_EQ(listed[1]["error"], "You did not allow it.");
  EXPECT_EQ(listed[2]["waiting"], false);
}

// The limit itself still counts as in time: an age of exactly limit stays, one millisecond more
// goes.
TEST_F(Finish, AStartKeepsFlowsOfTheLimitExactlyAndDropsOlderOnes) {
  const std::int64_t now = now_ms();
  const std::int64_t limit = v->connect_flows().limit_ms();
  // The first two flows are put at their own start times, so neither is dropped then. The third
  // put, at now, sees ages of limit and limit + 1 and removes the second alone.
  v->connect_flows().put(flow("00000000000000b1", "s1", now - limit, "one"), now - limit);
  v->connect_flows().put(flow("00000000000000b2", "s2", now - limit - 1, "two"), now - limit - 1);
  v->connect_flows().put(flow("00000000000000b3", "s3", now, "three"), now);
  EXPECT_TRUE(v->connect_flows().find("00000000000000b1"));
  EXPECT_FALSE(v->connect_flows().find("00000000000000b2"));
  EXPECT_TRUE(v->connect_flows().find("00000000000000b3"));
}

}  // namespace
}  // namespace ax
