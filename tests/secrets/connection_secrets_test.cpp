// The secrets a connection may carry: the transport, TOTP seeds and the
// allowed domains decide, and every answer is in the usage log.
#include <gtest/gtest.h>

#include "secrets/connection_secrets.hpp"
#include "secrets/secrets_world.hpp"

namespace ax {
namespace {

using Log = test::UseLog;

// Alice's four secrets differ in what decides an answer: API_KEY has an exact domain and a
// wildcard, OTHER only the exact one, SEED is of kind totp, and BARE has no domains at all.
class ConnectionSecrets : public ::testing::Test {
 protected:
  ConnectionSecrets() {
    world.sign_in("alice");
    api = world.put(world.mine("API_KEY", "k-1", {"api.example.com", "*.d.example"}));
    other = world.put(world.mine("OTHER", "o-1", {"api.example.com"}));
    SecretRow seed = world.mine("SEED", "JBFHX9CSUMMI2IFV", {"api.example.com"});
    seed.kind = "totp";
    world.put(seed);
    world.put(world.mine("BARE", "b-1"));
    session.id = "s-1";
    session.title = "Billing";
  }
  // The connection's name is fixed to crm, which is why the expected labels and refusals below all
  // mention it.
  ConnectionSecretValues ask(std::string_view url, std::vector<std::string> names) {
    return resolve_connection_secrets(world.service.get(), session, "crm", url, names);
  }
  // The usage rows written since the last call.
  std::vector<Log> take_log() { return world.take_use_log("connection", "s-1"); }

  test::SecretsWorld world;
  SecretRow api, other;
  SecretSession session;
};

constexpr std::string_view kHttpsOnly =
    "Secrets go over https only: the connection crm isn't (http is for this machine only).";

TEST_F(ConnectionSecrets, OnlyOverHttpsOrToThisComputer) {
  struct Case {
    std::string url;
    std::string label;
    bool passes;
  } cases[] = {
      {"https://api.example.com/mcp", "connection crm (api.example.com)", true},
      {"HTTPS://API.Example.com:8443/x", "connection crm (api.example.com)", true},
      {"http://localhost:3000/mcp", "connection crm (localhost)", true},
      {"http://crm.localhost/mcp", "connection crm (crm.localhost)", true},
      {"http://10.0.0.7/mcp", "connection crm (10.0.0.7)", false},
      {"ftp://api.example.com/", "connection crm (api.example.com)", false},
      {"not a url", "connection crm ()", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ask(c.url, {"API_KEY"});
    // Taking the log empties it, so the count of one holds for this URL alone.
    const std::vector<Log> log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].detail, c.label);
    // Here passes means only that the transport was accepted. The domain check may still refuse,
    // so the error text is compared and not the success.
    if (c.passes) {
      // localhost is no allowed domain of API_KEY: the transport passed.
      EXPECT_NE(got.has_value() ? std::string() : got.error(), kHttpsOnly);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kHttpsOnly);
      EXPECT_FALSE(log[0].ok);
      EXPECT_EQ(log[0].why, std::string(kHttpsOnly));
    }
  }
}

TEST_F(ConnectionSecrets, GivenOnlyToAllowedDomainsAndNeverASeed) {
  auto given = ask("https://api.example.com/mcp", {"API_KEY", "OTHER"});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(*given, (std::map<std::string, std::string>{{"API_KEY", "k-1"}, {"OTHER", "o-1"}}));
  auto log = take_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].ok && log[1].ok);
  EXPECT_FALSE(log[0].why);

  // One refused name refuses the whole call. API_KEY alone would pass for this host, yet it gets a
  // refused row too, with SEED's text as the reason.
  auto seed = ask("https://api.example.com/mcp", {"SEED", "API_KEY"});
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error(),
            "SEED is a TOTP seed: Pelorcast's browser types its current two-step code where you write {{totp:SEED}} "
            "(pcst_browser's browser_type); the seed itself is never typed, sent or put in a command.");
  log = take_log();
  ASSERT_EQ(log.size(), 2u) << "a refused row for every name";
  EXPECT_EQ(log[0].secret, "SEED");
  EXPECT_EQ(log[1].secret, "API_KEY");
  EXPECT_FALSE(log[1].ok);
  EXPECT_EQ(log[1].why, seed.error());

  // The wildcard *.d.example needs a label in front: d.example itself is refused, while
  // a.d.example further down passes.
  auto apex = ask("https://d.example/mcp", {"API_KEY"});
  ASSERT_FALSE(apex);
  EXPECT_EQ(apex.error(), "API_KEY may only be sent to api.example.com, *.d.example, not d.example: add d.example to "
                          "its allowed domains (Settings → You → Your secrets).");
  auto below = ask("https://a.d.example/mcp", {"API_KEY"});
  ASSERT_TRUE(below) << below.error();

  // An empty domain list means no host, not every host, and the message words it as "no domain
  // yet".
  auto bare = ask("https://api.example.com/", {"BARE"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "BARE may only be sent to no domain yet, not api.example.com: add api.example.com to its "
                          "allowed domains (Settings → You → Your secrets).");

  auto unknown = ask("https://api.example.com/", {"NOPE"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("There is no secret called NOPE"), std::string::npos) << unknown.error();

  // Drops the rows left by the asks above, so the last check sees only what the ask without names
  // writes.
  take_log();
  // Asking for nothing is a success with an empty map, not an error, and leaves no row.
  auto none = ask("https://api.example.com/", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(take_log().empty());
}

// A null service must be answered with a plain refusal before anything is looked up. The world's
// own service is running here, and its log confirms that no row was written.
TEST_F(ConnectionSecrets, NothingWhileTheVaultIsNotReady) {
  auto got = resolve_connection_secrets(nullptr, session, "crm", "https://api.example.com/", {"API_KEY"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Secrets are starting: try again in a moment.");
  EXPECT_TRUE(take_log().empty());
}

}  // namespace
}  // namespace ax
