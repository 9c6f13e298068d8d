/*
 * Pins down how a product's service name turns into a display name, a reserved server name and a
 * URL, and how an entry in a server configuration is recognised as the product's own. URLs are
 * built outwards: a base comes from an environment variable or a built-in value, then the path of
 * the space is added. ScopedEnv sets those variables, so the results don't depend on the shell
 * that runs the tests.
 */
#include "connectors/connector_products.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using test::ScopedEnv;

TEST(ConnectorProducts, NamesAndSpacePaths) {
  EXPECT_EQ(product_display_name("lumenpost"), "LumenPost");
  // Lookup goes by the exact lower-case name. An unknown name, in capitals or made up, gets the
  // default display name rather than an error.
  EXPECT_EQ(product_display_name("LUMENPOST"), "Vellichord");
  EXPECT_EQ(product_display_name("ostrinadb"), "OstrinaDB");
  EXPECT_EQ(product_display_name("vellichord"), "Vellichord");
  EXPECT_EQ(product_display_name("anything"), "Vellichord");
  EXPECT_EQ(product_service_for_mcp_name("otrn"), "ostrinadb");
  EXPECT_EQ(product_service_for_mcp_name("vlch"), "vellichord");
  EXPECT_EQ(product_service_for_mcp_name("lumenpost"), std::nullopt);
  EXPECT_EQ(product_service_for_mcp_name("OTRN"), std::nullopt);
  // The two lookups are checked against each other: from service to reserved name and back must
  // end at the same service.
  for (std::string_view service : {kOstrinadbService, kVellichordService}) {
    EXPECT_EQ(product_service_for_mcp_name(*reserved_mcp_name_for_service(service)), service);
  }
  // A service without a reserved name comes back unchanged, although the reverse lookup above
  // knows nothing of it.
  EXPECT_EQ(reserved_mcp_name_for_service("lumenpost"), "lumenpost");

  // Only the exact word personal has a path of its own. Another id goes under /t/ percent-encoded,
  // so the slash in "team a/b" becomes %2F and can't add a path segment.
  EXPECT_EQ(space_url_path("personal"), "/personal");
  EXPECT_EQ(space_url_path("team a/b"), "/t/team%20a%2Fb");
  EXPECT_EQ(space_url_path("T_1-x.y~!'()*"), "/t/T_1-x.y~!'()*");
  EXPECT_EQ(space_url_path("Personal"), "/t/Personal");
  EXPECT_EQ(ostrinadb_mcp_url(7466, "personal"), "http://127.0.0.1:7466/mcp/personal");
  EXPECT_EQ(ostrinadb_mcp_url(9000, "t1"), "http://127.0.0.1:9000/mcp/t/t1");
}

TEST(ConnectorProducts, BaseAddressesFromTheEnvironment) {
  {
    ScopedEnv vellichord("PELORCAST_VELLICHORD_MCP", std::nullopt);
    // An empty variable counts as absent, so the built-in address is used.
    ScopedEnv lumenpost("PELORCAST_LUMENPOST_URL", "");
    ScopedEnv site("AMBRODYN_SITE", std::nullopt);
    EXPECT_EQ(vellichord_mcp_base(), kBuiltinVellichordMcpBase);
    EXPECT_TRUE(vellichord_mcp_base().starts_with("https://") && vellichord_mcp_base().ends_with("/mcp"));
    EXPECT_EQ(vellichord_mcp_url("personal"), std::string(kBuiltinVellichordMcpBase) + "/personal");
    EXPECT_EQ(lumenpost_base_url(), kBuiltinLumenpostBaseUrl);
    EXPECT_EQ(maker_site_url(), kBuiltinMakerSiteUrl);
  }
  {
    // Trailing slashes are cut before /mcp is added, so events// gives events/mcp.
    ScopedEnv lumenpost("PELORCAST_LUMENPOST_URL", "http://127.0.0.1:9/events//");
    EXPECT_EQ(lumenpost_mcp_url("personal"), "http://127.0.0.1:9/events/mcp/personal");
    EXPECT_EQ(lumenpost_mcp_url("t 1"), "http://127.0.0.1:9/events/mcp/t/t%201");
  }
  {
    // Slashes alone count as a set value: no built-in address steps in, the base shrinks to
    // nothing and just the space's path is left.
    ScopedEnv vellichord("PELORCAST_VELLICHORD_MCP", "///");
    EXPECT_EQ(vellichord_mcp_base(), "");
    EXPECT_EQ(vellichord_mcp_url("personal"), "/personal");
  }
}

TEST(ConnectorProducts, RecognisesTheProductsOwnServers) {
  // An https entry is matched by this base's host and port, not by its path: the case ending in
  // /other still counts as own.
  ScopedEnv vellichord("PELORCAST_VELLICHORD_MCP", "https://design.example.com/mcp/");
  auto url = [](std::string u) { return Json{{"type", "http"}, {"url", std::move(u)}}; };
  auto command = [](Json c) { return Json{{"command", std::move(c)}}; };
  struct Case {
    const char* what;
    std::string_view service;
    Json entry;
    std::uint16_t port;
    bool own;
  } cases[] = {
      {"localhost on the port", kOstrinadbService, url("http://localhost:7466/mcp/t/team1"), 7466, true},
      {"another port", kOstrinadbService, url("http://localhost:7466/mcp/t/team1"), 7467, false},
      {"127.0.0.1 outside /mcp", kOstrinadbService, url("http://127.0.0.1:7466/api"), 7466, false},
      {"::1", kOstrinadbService, url("http://[::1]:7466/mcp"), 7466, true},
      {"the default port", kOstrinadbService, url("http://127.0.0.1/mcp"), 80, true},
      {"not loopback", kOstrinadbService, url("http://10.0.0.5:7466/mcp"), 7466, false},
      {"no URL", kOstrinadbService, url("not a url"), 7466, false},
      {"a URL that does not parse wins over the command", kOstrinadbService,
       Json{{"url", "::"}, {"command", "ostrinadb"}}, 7466, false},
      {"design host, 443 written", kVellichordService, url("https://design.example.com:443/other"), 0, true},
      {"design host, 443 implied", kVellichordService, url("https://DESIGN.example.com/"), 0, true},
      {"design host over http", kVellichordService, url("http://design.example.com/mcp"), 0, false},
      {"another host", kVellichordService, url("https://example.com/mcp"), 0, false},
      {"command path in capitals", kOstrinadbService, command("/opt/Tools/OstrinaDB.EXE"), 7466, true},
      {"command with two .exe", kOstrinadbService, command("ostrinadb.exe.exe"), 7466, true},
      {"command ostrinadb-mcp", kOstrinadbService, command("/usr/bin/ostrinadb-mcp"), 7466, false},
      {"command of the other product", kOstrinadbService, command("vellichord"), 7466, false},
      {"vellichord command", kVellichordService, command("C:\\bin\\Vellichord.exe"), 0, true},
      {"folder command", kVellichordService, command("/usr/bin/vellichord/"), 0, false},
      {"numeric command", kOstrinadbService, command(7), 7466, false},
      {"command with bad bytes", kOstrinadbService, command("ostrinadb\xFF"), 7466, false},
      {"nothing", kOstrinadbService, Json::object(), 7466, false},
  };
  // A URL decides alone when the entry has one, even if it doesn't parse. A command goes by its
  // last path part in lower case, with .exe endings removed, so ostrinadb.exe.exe matches, while a
  // trailing slash leaves nothing to match.
  for (const auto& c : cases) EXPECT_EQ(is_product_mcp_server(c.service, c.entry, c.port), c.own) << c.what;
}

}  // namespace
}  // namespace ax
