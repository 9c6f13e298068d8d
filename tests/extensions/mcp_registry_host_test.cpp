// The registry search through the built ax-host against the stand-in
// registry: the ranking and the cut, the parameters sent, the answers kept
// and the failures that are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_mcp_registry.hpp"
#include "support/running_host.hpp"

namespace ax {
namespace {

// An empty title leaves the key out altogether, so such a record can only be ranked by its name.
// No "_meta" is written either, and a record without a status still has to be listed.
Json record(const std::string& name, const std::string& title = {}) {
  Json server{{"name", name}, {"description", "about " + name}};
  if (!title.empty()) server["title"] = title;
  return Json{{"server", server}};
}

// The registry is declared before the host because SetUp needs its URL to start the host, and
// because members are destroyed in reverse order, so the registry outlives the host that asks it.
class RegistryHost : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test calls a host that did not
  // start.
  void SetUp() override {
    // The trailing "/" is not doubled before v0/servers.
    ASSERT_TRUE(host.start_host({{"PELORCAST_MCP_REGISTRY", registry.url() + "/"}}));
  }
  test::FakeMcpRegistry registry;
  test::RunningHost host{test::RunningHost::Later{}};
};

TEST_F(RegistryHost, RanksCutsAndKeepsSearches) {
  Json servers = Json::array();
  // With the three below this makes 48 records, more than the 40 that are answered. The matches
  // sit last, at indexes 45 to 47, so a cut made before the ranking would lose all three.
  for (int i = 0; i < 45; ++i) servers.push_back(record("io.test/other-" + std::to_string(i)));
  servers.push_back(record("io.github.someone/digit-tools"));
  servers.push_back(record("io.test/tools", "Github helpers"));
  servers.push_back(record("io.github.acme/git"));
  registry.seed(servers);

  test::HostAnswer git = host.call("GET", "/api/registry/mcp?q=git");
  ASSERT_EQ(git.status, 200) << dump_compact(git.body);
  ASSERT_EQ(git.body["servers"].size(), 40u);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(git.body["servers"][i]["id"]);
  // The first name is exactly "git" after its "/", the second's title starts with "git", and the
  // third only contains it. The fillers do not match at all and keep the registry's order, so
  // other-0 leads them.
  EXPECT_EQ(ids, (std::vector<std::string>{"io.github.acme/git", "io.test/tools", "io.github.someone/digit-tools",
                                           "io.test/other-0"}));
  EXPECT_EQ(git.body["servers"][0]["description"], "about io.github.acme/git");
  auto searches = registry.searches();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["path"], "/v0/servers");
  EXPECT_EQ(searches[0]["params"], Json::parse(R"({"limit":"100","version":"latest","search":"git"})"));

  // The same search within ten minutes is answered as it was.
  registry.seed(Json::array());
  // "%20git%20" is " git " once decoded and must be trimmed to the same search as before. The
  // registry is empty by now, so an equal body can only come from what was kept.
  EXPECT_EQ(host.call("GET", "/api/registry/mcp?q=%20git%20").body, git.body);
  EXPECT_EQ(registry.searches().size(), 1u);

  // No search: no "search" sent, the registry's order.
  registry.seed(Json::array({record("b/second"), record("a/first")}));
  test::HostAnswer all = host.call("GET", "/api/registry/mcp");
  EXPECT_EQ(all.body["servers"][0]["id"], "b/second");
  EXPECT_EQ(registry.searches().back()["params"], Json::parse(R"({"limit":"100","version":"latest"})"));
}

TEST_F(RegistryHost, FailuresAreAnsweredAndAskedAgain) {
  registry.seed(Json::array({record("a/ok")}));
  // Each search uses up one step of the script, and once the three are spent the seeded record is
  // answered. The last step sends 9 << 20 = 9437184 bytes, past the 8 MiB (8388608 bytes) that are
  // read.
  registry.script(Json::array({Json{{"status", 503}}, Json{{"text", "<html>down</html>"}}, Json{{"bytes", 9 << 20}}}));

  test::HostAnswer down = host.call("GET", "/api/registry/mcp?q=x");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body,
            Json::parse(R"({"error":"registry","message":"The MCP Registry said 503 Service Unavailable."})"));

  test::HostAnswer html = host.call("GET", "/api/registry/mcp?q=x");
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.body["error"], "registry");
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(html.body["message"].get<std::string>().starts_with("The MCP Registry sent something unreadable: "))
      << dump_compact(html.body);

  test::HostAnswer large = host.call("GET", "/api/registry/mcp?q=x");
  EXPECT_EQ(large.status, 502);
  EXPECT_EQ(large.body["message"], "The MCP Registry sent something unreadable: its answer is larger than 8 MiB.");

  // Nothing of that was kept: the fourth search is sent and answered.
  test::HostAnswer ok = host.call("GET", "/api/registry/mcp?q=x");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["servers"][0]["id"], "a/ok");
  // Four calls with the same search made four requests, so none of the three failures was answered
  // from the cache.
  EXPECT_EQ(registry.searches().size(), 4u);
  EXPECT_EQ(host.call("POST", "/api/registry/mcp", "{}").status, 404);
}

}  // namespace
}  // namespace ax
