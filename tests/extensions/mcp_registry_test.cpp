// The registry's records read into entries, their rank for a search, and
// the search's cache against the stand-in registry with a clock of the
// test's own.
#include "extensions/mcp_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/fake_mcp_registry.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// The status goes under the registry's own key in "_meta", beside the server and not inside it.
// Tests pass another status to get a record that must be left out.
Json record(std::string name, std::string title = {}, std::string status = "active") {
  Json server{{"name", name}};
  if (!title.empty()) server["title"] = title;
  Json meta = Json::object();
  meta["io.modelcontextprotocol.registry/official"] = Json{{"status", status}};
  return Json{{"server", server}, {"_meta", meta}};
}

TEST(McpRegistryRecord, BecomesAnEntry) {
  Json full = Json::parse(
      R"({"server":{"name":"io.github.acme/git","title":"Git tools","description":"Repos",)"
      R"("version":"1.2.0","repository":{"url":"https://example.test/acme/git","source":"github"},)"
      R"("websiteUrl":"https://acme.test","remotes":[{"type":"streamable-http","url":"https://a.test/mcp"}],)"
      R"("packages":[{"registryType":"npm","identifier":"@acme/git"}]},)"
      R"("_meta":{"io.modelcontextprotocol.registry/official":{"status":"active","isLatest":true}}})");
  // The entry is flatter than the record: the server's name becomes the id, the repository is
  // reduced to its url, and "websiteUrl" becomes "website". The status and "isLatest" decide
  // nothing that is shown, so they are not carried over.
  EXPECT_EQ(*read_mcp_registry_metadata(full),
            Json::parse(R"({"id":"io.github.acme/git","title":"Git tools","description":"Repos","version":"1.2.0",)"
                        R"("repository":"https://example.test/acme/git","website":"https://acme.test",)"
                        R"("remotes":[{"type":"streamable-http","url":"https://a.test/mcp"}],)"
                        R"("packages":[{"registryType":"npm","identifier":"@acme/git"}]})"));
  // A bare record is its own server; what is missing is null or empty.
  EXPECT_EQ(*read_mcp_registry_metadata(Json::parse(R"({"name":"x/y","remotes":"no"})")),
            Json::parse(R"({"id":"x/y","title":null,"description":null,"version":null,"repository":null,)"
                        R"("website":null,"remotes":[],"packages":[]})"));
  // A record that cannot be listed gives no entry instead of an error, so one bad record does not
  // spoil the others. That goes for a status of deprecated or deleted, a missing or empty name,
  // and a value that is no object.
  EXPECT_FALSE(read_mcp_registry_metadata(record("x/old", "", "deprecated")));
  EXPECT_FALSE(read_mcp_registry_metadata(Json::parse(R"({"server":{"title":"no name"}})")));
  EXPECT_FALSE(read_mcp_registry_metadata(Json::parse(R"({"server":{"name":""}})")));
  EXPECT_FALSE(read_mcp_registry_metadata(Json("text")));
  // A bare record carries "_meta" inside itself, and its status has to count there as well.
  EXPECT_FALSE(read_mcp_registry_metadata(Json::parse(
      R"({"name":"in/server","_meta":{"io.modelcontextprotocol.registry/official":{"status":"deleted"}}})")));
}

TEST(McpRegistryRecord, RanksForTheSearch) {
  struct Case {
    std::string id, title, search;
    int rank;
  };
  // Rank 0 is an exact match of the title or of the id's part after "/", 1 a match at the start of
  // either, 2 a match anywhere, and 3 none; case is ignored. "io.github.git/tools" gets 2 because
  // "git" stands only before the "/". The row for rank 3 uses "io.example" since "github" itself
  // contains "git". An id without "/" is matched whole, and an empty search gives 3, which leaves
  // the order alone.
  const Case cases[] = {
      {"io.github.x/git", "", "git", 0},
      {"io.github.x/tools", "GIT", "Git", 0},
      {"io.github.x/github", "", "git", 1},
      {"io.github.x/tools", "Git tools", "git", 1},
      {"io.github.git/tools", "", "git", 2},
      {"io.github.x/tools", "Use git", "git", 2},
      {"io.example.x/tools", "Tools", "git", 3},
      {"io.github.x/git", "git", "", 3},
      {"plain", "", "pla", 1},
  };
  for (const Case& c : cases) {
    // An empty title is turned into null, the form in which the reader hands on a missing one.
    Json entry{{"id", c.id}, {"title", c.title.empty() ? Json() : Json(c.title)}};
    EXPECT_EQ(registry_rank(entry, c.search), c.rank) << c.id << " / " << c.title << " for " << c.search;
  }
  // The text is trimmed first and then cut to 80 characters. Cut first, the two leading spaces
  // would count and only 78 letters would be left.
  EXPECT_EQ(registry_search_text({{"q", "  " + std::string(100, 'g') + " "}}), std::string(80, 'g'));
  EXPECT_EQ(registry_search_text({}), "");
}

TEST(McpRegistrySearch, KeepsGoodAnswersTenMinutesAndFailuresNever) {
  test::FakeMcpRegistry registry;
  // The three that match are seeded in the reverse of their ranks, 2, 1 and 0, so the expected
  // order cannot come from the registry. The fourth would match too, but is dropped for its
  // status.
  registry.seed(Json::array({record("io.github.x/tools", "Use git"), record("io.github.x/github"),
                             record("io.github.x/git"), record("io.github.x/gone", "", "deleted")}));
  std::atomic<std::int64_t> clock{1000000};
  // Both functions capture by reference, so moving the clock below moves the time the search sees
  // without any sleeping. The registry and the clock are declared first because the search must
  // not outlive them. The address ends in two slashes here, and the search still has to reach the
  // registry.
  McpRegistrySearch search(McpRegistryDeps{[&] { return registry.url() + "//"; }, [&] { return clock.load(); }});
  auto run = [&](QueryMap query) { return test::run_task(search.search(query)); };

  Answer first = run({{"q", " git "}});
  ASSERT_EQ(first.status, 200) << dump_compact(first.body);
  std::vector<std::string> ids;
  for (const Json& e : first.body["servers"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"io.github.x/git", "io.github.x/github", "io.github.x/tools"}));
  ASSERT_EQ(registry.searches().size(), 1u);
  EXPECT_EQ(registry.searches()[0]["params"], Json::parse(R"({"limit":"100","version":"latest","search":"git"})"));
  EXPECT_EQ(registry.searches()[0]["headers"]["accept"], "application/json");

  // An answer is kept while its age is below kRegistryCacheMs. One millisecond short of that it is
  // still used, and the single step further down makes the age equal, which already sends a new
  // request.
  clock += kRegistryCacheMs - 1;
  EXPECT_EQ(run({{"q", "git"}}).body, first.body);
  EXPECT_EQ(registry.searches().size(), 1u);
  clock += 1;
  EXPECT_EQ(run({{"q", "git"}}).status, 200);
  EXPECT_EQ(registry.searches().size(), 2u);

  // 503 has a standard reason phrase to quote and 460 has none, so the second message shows the
  // text used in its place. The same search runs three times, and the third gets the seeded
  // records.
  registry.script(Json::array({Json{{"status", 503}}, Json{{"status", 460}}}));
  Answer down = run({{"q", "down"}});
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body,
            Json::parse(R"({"error":"registry","message":"The MCP Registry said 503 Service Unavailable."})"));
  Answer unknown = run({{"q", "down"}});
  EXPECT_EQ(unknown.body["message"], "The MCP Registry said 460 <unknown status code>.");
  EXPECT_EQ(run({{"q", "down"}}).status, 200);
  // Two requests for "git" and three for "down" make five, so neither failure was kept.
  EXPECT_EQ(registry.searches().size(), 5u);

  // A bad address does not stop the search from being built; it is reported when a search runs, as
  // a 502 whose message names the variable to correct.
  McpRegistrySearch bad(McpRegistryDeps{[] { return std::string("not a url"); }, [&] { return clock.load(); }});
  Answer refused = test::run_task(bad.search(QueryMap{}));
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body["message"].get<std::string>().starts_with("PELORCAST_MCP_REGISTRY is not an address: "))
      << dump_compact(refused.body);
}

}  // namespace
}  // namespace ax
