// The secrets a session's MCP servers may receive: decided per server (the
// transport, the vault's look-up, TOTP seeds, the allowed domains), with
// every use and refusal in the usage log under "mcp".
#include <gtest/gtest.h>

#include "secrets/mcp_server_secrets.hpp"
#include "secrets/secrets_world.hpp"

namespace ax {
namespace {

using Log = test::UseLog;

// A seed refuses every secret of its server, so this text also turns up as the reason in the rows
// of other names.
constexpr const char* kSeedText =
    "SEED is a TOTP seed: Pelorcast's browser types its current two-step code where you write {{totp:SEED}} "
    "(pcst_browser's browser_type); the seed itself is never typed, sent or put in a command.";

// Each secret is set up to fail for one reason. DOCS covers hosts below docs.example and
// localhost, SEED is of kind totp, BARE has no domains, and CREW_ONLY belongs to another space.
// The tests share one session, whose id take_log uses to pick the rows.
class McpServerSecrets : public ::testing::Test {
 protected:
  McpServerSecrets() {
    world.sign_in("alice");
    world.put(world.mine("DOCS", "d-1", {"*.docs.example", "localhost"}));
    world.put(world.mine("LOCAL", "l-1", {"localhost", "127.0.0.1", "[::1]", "box.localhost", "10.0.0.7"}));
    SecretRow seed = world.mine("SEED", "JBFHX9CSUMMI2IFV", {"*.docs.example"});
    seed.kind = "totp";
    world.put(seed);
    world.put(world.mine("BARE", "b-1"));
    SecretRow crew = world.mine("CREW_ONLY", "c-1", {"*.docs.example"});
    // The session names no space and counts as Personal, so a secret limited to t-crew is turned
    // down by the vault before its domains matter.
    crew.spaces = std::vector<std::string>{"t-crew"};
    world.put(crew);
    session.id = "s-1";
    session.title = "Docs";
  }
  // Builds an entry whose members all have the expected types. Entries of wrong types are written
  // out by hand in the test that needs them.
  static Json server(std::string name, std::string url, std::vector<std::string> secrets) {
    return Json{{"name", std::move(name)}, {"url", std::move(url)}, {"secrets", std::move(secrets)}};
  }
  // The ax:: prefix is needed: inside this fixture the bare name McpServerSecrets means the
  // fixture class itself, not the result type.
  ax::McpServerSecrets give(const Json& servers) { return resolve_mcp_server_secrets(*world.service, session, servers); }
  // The usage rows written since the last call, all of the session's MCP
  // servers.
  std::vector<Log> take_log() { return world.take_use_log("mcp", "s-1"); }
  // Keeps name and value and leaves the hosts out, so most checks can compare plain maps. The
  // hosts have a check of their own where several servers share a secret.
  static std::map<std::string, std::string> values_of(const ax::McpServerSecrets& given) {
    std::map<std::string, std::string> out;
    for (const auto& [name, secret] : given) out[name] = secret.value;
    return out;
  }

  test::SecretsWorld world;
  SecretSession session;
};

// The refusal names the server, so the expected text is built for each one. It is the same for a
// wrong scheme, a remote http host and a URL that can't be read.
std::string https_only(std::string_view server) {
  return "Secrets go over https only: the MCP server " + std::string(server) +
         " isn't (http is for this machine only).";
}

TEST_F(McpServerSecrets, OneServerAtATime) {
  using Values = std::map<std::string, std::string>;
  // An empty given means that the server gets nothing at all. The log is compared as a whole, so
  // the number of rows, their order, the label, the outcome and the reason all have to match.
  struct Case {
    std::string url;
    std::vector<std::string> names;
    Values given;
    std::vector<Log> log;
  } cases[] = {
      // https under the domain; the host as the label shows it.
      {"https://mcp.docs.example/mcp", {"DOCS"}, {{"DOCS", "d-1"}},
       {{"DOCS", "MCP server srv (mcp.docs.example)", true, std::nullopt}}},
      {"HTTPS://MCP.Docs.Example.:8443/x", {"DOCS"}, {{"DOCS", "d-1"}},
       {{"DOCS", "MCP server srv (mcp.docs.example)", true, std::nullopt}}},
      // The wildcard needs one more label; a list naming other places
      // names them and the host.
      {"https://docs.example/", {"DOCS"}, {},
       {{"DOCS", "MCP server srv (docs.example)", false,
         "DOCS may only be sent to *.docs.example, localhost, not docs.example."}}},
      {"https://api.other.example/", {"LOCAL"}, {},
       {{"LOCAL", "MCP server srv (api.other.example)", false,
         "LOCAL may only be sent to localhost, 127.0.0.1, [::1], box.localhost, 10.0.0.7, not api.other.example."}}},
      {"https://mcp.docs.example/", {"BARE"}, {},
       {{"BARE", "MCP server srv (mcp.docs.example)", false,
         "BARE may only be sent to no domain yet, not mcp.docs.example."}}},
      // Plain http to this computer, any port.
      {"http://localhost:3000/mcp", {"LOCAL"}, {{"LOCAL", "l-1"}},
       {{"LOCAL", "MCP server srv (localhost)", true, std::nullopt}}},
      {"http://127.0.0.1:9/", {"LOCAL"}, {{"LOCAL", "l-1"}},
       {{"LOCAL", "MCP server srv (127.0.0.1)", true, std::nullopt}}},
      {"http://[::1]:8080/", {"LOCAL"}, {{"LOCAL", "l-1"}},
       {{"LOCAL", "MCP server srv ([::1])", true, std::nullopt}}},
      {"http://box.localhost/", {"LOCAL"}, {{"LOCAL", "l-1"}},
       {{"LOCAL", "MCP server srv (box.localhost)", true, std::nullopt}}},
      // Plain http anywhere else, other schemes and what does not read: the
      // https text, though the secret's domains would allow the host.
      {"http://10.0.0.7:3000/mcp", {"LOCAL"}, {},
       {{"LOCAL", "MCP server srv (10.0.0.7)", false, https_only("srv")}}},
      {"http://localhost.evil.example/", {"LOCAL"}, {},
       {{"LOCAL", "MCP server srv (localhost.evil.example)", false, https_only("srv")}}},
      {"ws://localhost/", {"LOCAL"}, {}, {{"LOCAL", "MCP server srv (localhost)", false, https_only("srv")}}},
      {"ftp://mcp.docs.example/", {"DOCS"}, {},
       {{"DOCS", "MCP server srv (mcp.docs.example)", false, https_only("srv")}}},
      {"not a url", {"DOCS"}, {}, {{"DOCS", "MCP server srv ()", false, https_only("srv")}}},
      // A TOTP seed is never handed out, and takes the secrets before it.
      {"https://mcp.docs.example/", {"DOCS", "SEED"}, {},
       {{"DOCS", "MCP server srv (mcp.docs.example)", false, kSeedText},
        {"SEED", "MCP server srv (mcp.docs.example)", false, kSeedText}}},
      // The vault's own refusals; a name of no secret leaves no row.
      {"https://mcp.docs.example/", {"CREW_ONLY"}, {},
       {{"CREW_ONLY", "MCP server srv (mcp.docs.example)", false,
         "CREW_ONLY isn't usable in Personal: Settings → You → Your secrets → Usable in (add Personal there to use "
         "it in this session)."}}},
      {"https://mcp.docs.example/", {"NOPE", "DOCS"}, {},
       {{"DOCS", "MCP server srv (mcp.docs.example)", false,
         "There is no secret called NOPE that this session can use: add it in Settings → Secrets (secret_list shows "
         "the ones it can use)."}}},
      // Nothing named: nothing given, nothing logged.
      {"https://mcp.docs.example/", {}, {}, {}},
      {"http://10.0.0.7/", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The server stands alone in the list, so the outcome can't depend on a neighbour.
    EXPECT_EQ(values_of(give(Json::array({server("srv", c.url, c.names)}))), c.given);
    // This must run for every case, since rows left behind would be counted against the next URL.
    EXPECT_EQ(take_log(), c.log);
  }
}

// Refusal is decided for each server as a whole, while the values are merged by secret name over
// the servers that passed. A secret refused for one server can therefore still be given because of
// another.
TEST_F(McpServerSecrets, ARefusedServerTakesNothingFromTheOthers) {
  // DOCS passes for docs, local and again. For seeded it is held back by SEED, although
  // two.docs.example fits its wildcard. LOCAL fails for lan on the transport and passes for local.
  Json servers = Json::array({server("docs", "https://mcp.docs.example/", {"DOCS"}),
                              server("lan", "http://10.0.0.7/", {"LOCAL"}),
                              server("seeded", "https://two.docs.example/", {"DOCS", "SEED"}),
                              server("local", "http://localhost:7000/", {"LOCAL", "DOCS"}),
                              server("again", "https://mcp.docs.example/other", {"DOCS"})});
  auto given = give(servers);
  // Both values appear once, however many servers asked for them.
  EXPECT_EQ(values_of(given), (std::map<std::string, std::string>{{"DOCS", "d-1"}, {"LOCAL", "l-1"}}));
  // Each value goes only where it passed: not to the refused servers' hosts.
  EXPECT_EQ(given["DOCS"].hosts, (std::vector<std::string>{"mcp.docs.example", "localhost"}));
  EXPECT_EQ(given["LOCAL"].hosts, (std::vector<std::string>{"localhost"}));
  // Rows follow the order of the servers, then the order of names within each: 1 + 1 + 2 + 2 + 1 =
  // 7. The repeated use by again is logged although it adds no new host.
  EXPECT_EQ(take_log(), (std::vector<Log>{
                            {"DOCS", "MCP server docs (mcp.docs.example)", true, std::nullopt},
                            {"LOCAL", "MCP server lan (10.0.0.7)", false, https_only("lan")},
                            {"DOCS", "MCP server seeded (two.docs.example)", false, kSeedText},
                            {"SEED", "MCP server seeded (two.docs.example)", false, kSeedText},
                            {"LOCAL", "MCP server local (localhost)", true, std::nullopt},
                            {"DOCS", "MCP server local (localhost)", true, std::nullopt},
                            {"DOCS", "MCP server again (mcp.docs.example)", true, std::nullopt},
                        }));
}

TEST_F(McpServerSecrets, EntriesOfOtherShapesCountAsEmpty) {
  // A member of the wrong type is read as empty and doesn't fail the whole list. The name 7
  // becomes an empty name, the 3 among the secrets is skipped, a secrets member that is text asks
  // for nothing, and a url that is an array can't be read.
  Json servers = Json::array({Json("docs"), Json::object(),
                              Json{{"name", 7}, {"url", "https://mcp.docs.example/"}, {"secrets", Json::array({"DOCS", 3})}},
                              Json{{"name", "n"}, {"url", "https://mcp.docs.example/"}, {"secrets", "DOCS"}},
                              Json{{"name", "u"}, {"url", Json::array()}, {"secrets", Json::array({"DOCS"})}}});
  // DOCS comes from the entry whose name is 7: its url and its one text secret are still good.
  EXPECT_EQ(values_of(give(servers)), (std::map<std::string, std::string>{{"DOCS", "d-1"}}));
  // The two spaces after "server" are the empty name. The entry n has no row, since it asked for
  // nothing.
  EXPECT_EQ(take_log(), (std::vector<Log>{{"DOCS", "MCP server  (mcp.docs.example)", true, std::nullopt},
                                          {"DOCS", "MCP server u ()", false, https_only("u")}}));
  // An object in place of the list gives nothing and logs nothing.
  EXPECT_TRUE(give(Json::object()).empty());
  EXPECT_TRUE(take_log().empty());
}

// The same list is resolved twice with a change of domains in between. A result kept from the
// first call would go on giving out a value that its owner has since withdrawn from this host.
TEST_F(McpServerSecrets, EachCallReadsTheVaultAfresh) {
  const Json servers = Json::array({server("docs", "https://mcp.docs.example/", {"DOCS"})});
  ASSERT_EQ(values_of(give(servers)).size(), 1u);
  ASSERT_TRUE(world.service->vault().change([](VaultContents& c) {
    for (SecretRow& row : c.secrets)
      if (row.name == "DOCS") row.domains = {"*.elsewhere.example"};
    return true;
  }));
  // Removes the row of the first, successful call, so the comparison below holds the refusal
  // alone.
  take_log();
  EXPECT_TRUE(give(servers).empty());
  EXPECT_EQ(take_log(), (std::vector<Log>{{"DOCS", "MCP server docs (mcp.docs.example)", false,
                                           "DOCS may only be sent to *.elsewhere.example, not mcp.docs.example."}}));
}

}  // namespace
}  // namespace ax
