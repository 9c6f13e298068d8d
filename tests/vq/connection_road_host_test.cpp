// A person's own header connection on the road to its MCP server through
// the built host and the real claude: the vault keeps the secret, the
// session's run is handed the connection, claude gets its headers from
// `ax-host mcp-headers` and the MCP server (the scripted stand-in) sees the
// secret in the Authorization header; the secret never reaches the log.
#include <gtest/gtest.h>

#include "support/node_fake.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConnectionRoad, ClaudeReachesAHeaderConnectionWithTheVaultsSecret) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::NodeFake mcp{test::fakes_dir() / "mcp" / "server.js", {}};
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]}])")},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  h.sign_in("user-1");
  h.start();
  ASSERT_TRUE(h.host);
  auto ready = [&](std::string_view method, std::string target, const Json& body) {
    return h.ready_call(method, std::move(target), body);
  };
  auto secret = ready("POST", "/api/secrets",
                      Json{{"name", "TRACKER_TOKEN"}, {"value", "tracker-secret-0123456789"}, {"domains", "127.0.0.1"}});
  ASSERT_LT(secret.status, 300) << secret.body;
  auto added = ready("POST", "/api/connections/personal/add",
                     Json{{"service", "mcp"},
                          {"name", "tracker"},
                          {"url", mcp.url() + "/mcp"},
                          {"headers", {{"Authorization", "Bearer {{secret:TRACKER_TOKEN}}"}}}});
  ASSERT_EQ(added.status, 200) << added.body;

  auto [id, host_id] = h.start_session("Look at the tracker", "laptop-1");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  // What the MCP server was sent, once claude connected.
  auto authorizations = [&] {
    std::vector<std::string> out;
    auto r = test::http_request(mcp.port(), "GET", "/_fake/requests");
    if (!r) return out;
    for (const Json& one : Json::parse(r->body)) {
      const Json& a = one["headers"]["authorization"];
      if (a.is_string()) out.push_back(a.get<std::string>());
    }
    return out;
  };
  ASSERT_TRUE(test::poll_until([&] { return !authorizations().empty(); }, 120s)) << h.host->err();
  for (const std::string& a : authorizations()) EXPECT_EQ(a, "Bearer tracker-secret-0123456789");
  EXPECT_EQ(h.host->err().find("tracker-secret-0123456789"), std::string::npos);
}

}  // namespace
}  // namespace ax
