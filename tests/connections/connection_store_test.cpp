/*
 * Covers finding and listing stored connections, adopting those without an owner, checking for
 * name clashes, and building the views the screen shows. The tests put records straight into the
 * rig's vault, then read them back through the store and view functions. Space and owner together
 * decide who sees a record, and tokens must appear neither in a view nor in a published record. A
 * view's status is derived from the connection, its grant, and sign-ins kept elsewhere in the
 * vault.
 */
#include "connections/connection_store.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "connections/connection_view.hpp"
#include "support/test_support.hpp"
#include "connections/vault_rig.hpp"

namespace ax {
namespace {

class Store : public test::VaultRig {
 protected:
  static Conn conn(std::string id, std::string name, std::string owner = "u", std::string service = "github") {
    Conn c;
    c.id = std::move(id);
    c.space = "personal";
    c.owner = std::move(owner);
    c.name = std::move(name);
    c.service = std::move(service);
    return c;
  }
  // Collects ids, not names, because some records here share a name and only the id tells them
  // apart.
  static std::vector<std::string> names(const std::vector<Conn>& list) {
    std::vector<std::string> out;
    for (const Conn& c : list) out.push_back(c.id);
    return out;
  }
};

TEST_F(Store, ListsBySpaceAndOwnerInByteOrderAndReplacesById) {
  // Stored out of order on purpose. Byte order puts "B" before "a", and records with equal names
  // keep their stored order, so cn_a comes before cn_a2.
  store_connection(*v, conn("cn_b", "b"));
  store_connection(*v, conn("cn_a", "a"));
  store_connection(*v, conn("cn_B", "B"));
  store_connection(*v, conn("cn_a2", "a"));
  store_connection(*v, conn("cn_other", "a", "someone-else"));
  Conn team = conn("cn_team", "a");
  team.space = "team-1";
  store_connection(*v, team);
  EXPECT_EQ(names(list_space_connections(*v, "personal", "u")),
            (std::vector<std::string>{"cn_B", "cn_a", "cn_a2", "cn_b"}));
  store_connection(*v, conn("cn_a", "a"));  // stored again: moved to the end
  auto all = snapshot_connections(*v);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Conn& c) { return c.id == "cn_a"; }), 1);
  EXPECT_EQ(all.back().id, "cn_a");
  // The move to the end shows in the sorted list too: cn_a now follows cn_a2, as the sort keeps
  // equal names in stored order.
  EXPECT_EQ(names(list_space_connections(*v, "personal", "u")),
            (std::vector<std::string>{"cn_B", "cn_a2", "cn_a", "cn_b"}));

  EXPECT_TRUE(find_space_connection(*v, "personal", "u", "cn_b"));
  // A wrong id, space or owner each give the same message.
  for (auto [space, owner, id] : {std::tuple{"personal", "u", "cn_none"}, std::tuple{"team-1", "u", "cn_b"},
                                  std::tuple{"personal", "x", "cn_b"}}) {
    auto found = find_space_connection(*v, space, owner, id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "There is no such connection in this space.");
  }

  // Before the spaces are known every space is; afterwards only known ones.
  EXPECT_EQ(session_connections(*v, std::string("team-1"), std::string("u")).size(), 1u);
  v->set_known_spaces(std::vector<std::string>{"team-2"});
  EXPECT_TRUE(session_connections(*v, std::string("team-1"), std::string("u")).empty());
  // Without a space the four personal connections come back, although the known spaces list only
  // team-2.
  EXPECT_EQ(session_connections(*v, std::nullopt, std::string("u")).size(), 4u);
}

TEST_F(Store, OwnerlessRecordsAreAdoptedAndPublishedWithoutTokens) {
  // Carries tokens, a holder and an error so that the checks below can show none of them are
  // published.
  Conn ownerless = conn("cn_0000000000000001", "gh", "");
  ownerless.auth = "oauth";
  ownerless.holders = {{"dev-here", "This"}};
  Grant g;
  g.accessToken = "at-secret";
  g.refreshToken = "rt-secret";
  ownerless.grant = g;
  ownerless.error = "stale";
  store_connection(*v, ownerless);
  Conn token_only = conn("cn_0000000000000002", "api", "", "api");
  store_connection(*v, token_only);

  // An empty person id adopts nothing; otherwise the records would be stamped yet still have no
  // owner.
  adopt_ownerless_connections(*v, "", 5);
  EXPECT_TRUE(published.empty());
  adopt_ownerless_connections(*v, "person", 1234);
  auto mine = list_space_connections(*v, "personal", "person");
  ASSERT_EQ(mine.size(), 2u);
  for (const Conn& c : mine) EXPECT_EQ(c.updatedAt, 1234);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].first, "c.cn_0000000000000001.dev-here");
  for (const auto& [key, record] : published) {
    EXPECT_EQ(record["type"], "connection");
    EXPECT_TRUE(record["conn"]["grant"].is_null()) << key;
    EXPECT_TRUE(record["conn"]["error"].is_null());
    // Holders are not sent as a list: each record says through device and holds whether this one
    // has the grant.
    EXPECT_EQ(record["conn"]["holders"], Json::object());
    EXPECT_EQ(record["conn"]["owner"], "person");
    EXPECT_EQ(record["device"], "dev-here");
    EXPECT_EQ(record["at"], 1234);
    // Both tokens end in -secret, so one search finds either.
    EXPECT_EQ(dump_compact(record).find("-secret"), std::string::npos);
  }
  // The first connection has a grant here and the second has none.
  EXPECT_EQ(published[0].second["holds"], true);
  EXPECT_EQ(published[1].second["holds"], false);
  // Adopted once: a second call changes nothing.
  adopt_ownerless_connections(*v, "person", 99);
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(Store, TheNameClashCheck) {
  store_connection(*v, conn("cn_l", "work", "u", "linear"));
  // There are three outcomes: the name used by another service is an error, the name used by the
  // same service returns that record for reuse, and a free name succeeds with an empty optional.
  auto clash = check_connection_name(*v, conn("cn_new", "work", "u", "github"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "This space already has a connection called work: choose another name.");
  auto reuse = check_connection_name(*v, conn("cn_new", "work", "u", "linear"));
  ASSERT_TRUE(reuse && *reuse);
  EXPECT_EQ((*reuse)->id, "cn_l");
  auto free_name = check_connection_name(*v, conn("cn_new", "home", "u", "github"));
  ASSERT_TRUE(free_name);
  EXPECT_FALSE(*free_name);
}

TEST_F(Store, ViewsShowStatusHoldersAndNoTokens) {
  // Signed in with OAuth on two devices, but with no grant in this vault.
  Conn elsewhere = conn("cn_e", "gh");
  elsewhere.auth = "oauth";
  elsewhere.holders = {{"dev-here", "This"}, {"dev-far", "Far"}};
  Conn ended = elsewhere;
  ended.id = "cn_x";
  ended.error = "GitHub refused the refresh.";
  Conn here = elsewhere;
  here.id = "cn_h";
  Grant g;
  g.accessToken = "at-secret";
  here.grant = g;
  // An unknown service with header sign-in, which needs no grant and so counts as connected here.
  Conn custom = conn("cn_c", "mine", "u", "no-such-service");
  custom.auth = "header";
  custom.headers = {{"Authorization", "Bearer {{secret:TOKEN}}"}};
  custom.secret = "OTHER";
  Conn aws = conn("cn_aws", "aws", "u", "aws-sso");
  aws.auth = "aws-sso";
  aws.aws = AwsDef{"https://x.awsapps.com/start", "us-east-1", "123456789012", "Main", "Read", std::nullopt,
                   "us-east-1", false};

  struct Case {
    Conn c;
    const char* status;
    bool here;
    Json error;
  };
  // For OAuth, an error gives ended, a grant here gives connected, and neither gives elsewhere.
  // The AWS connection has no sign-in in this vault yet, so it is elsewhere too.
  const Case cases[] = {{elsewhere, "elsewhere", false, nullptr},
                        {ended, "ended", false, "GitHub refused the refresh."},
                        {here, "connected", true, nullptr},
                        {custom, "connected", true, nullptr},
                        {aws, "elsewhere", false, nullptr}};
  for (const Case& c : cases) {
    Json view = connection_view(*v, c.c);
    SCOPED_TRACE(c.c.id);
    EXPECT_EQ(view["status"], c.status);
    EXPECT_EQ(view["here"], c.here);
    EXPECT_EQ(view["error"], c.error);
    EXPECT_TRUE(view["expiresAt"].is_null());
    EXPECT_EQ(dump_compact(view).find("at-secret"), std::string::npos);
    EXPECT_EQ(dump_compact(view), dump_compact(connection_view(*v, c.c)));
    // The number of members is the same for every status, so missing values are sent as null and
    // not left out.
    EXPECT_EQ(view.size(), 24u);
  }
  Json far = connection_view(*v, elsewhere);
  // This device is left out of heldBy, so only Far remains of the two holders.
  EXPECT_EQ(far["heldBy"], Json::parse(R"(["Far"])"));
  EXPECT_EQ(far["serviceName"], "GitHub");
  // An empty label falls back to the service's name, or to the connection's own name when the
  // service is unknown, as with "mine" below.
  EXPECT_EQ(far["label"], "GitHub");
  EXPECT_EQ(far["canReadOnly"], true);
  Json own = connection_view(*v, custom);
  EXPECT_TRUE(own["serviceName"].is_null());
  EXPECT_EQ(own["label"], "mine");
  EXPECT_EQ(own["canToolsets"], false);
  // Secret names come from the {{secret:...}} marks in the headers first, then from the secret
  // field.
  EXPECT_EQ(own["secrets"], Json::parse(R"(["TOKEN","OTHER"])"));
  EXPECT_EQ(own["headerNames"], Json::parse(R"(["Authorization"])"));

  // A stored sign-in with an error ends the AWS connection.
  v->change([](Vault& vault) {
    // The error sits on the sign-in, which has the same owner, space and start URL as the
    // connection; the connection's own record stays unchanged.
    SsoSession s;
    s.owner = "u";
    s.space = "personal";
    s.startUrl = "https://x.awsapps.com/start";
    s.error = "IAM Identity Center ended the sign-in.";
    vault.sso.push_back(s);
    // Filed under the connection's id, this becomes lastIssued in its view.
    vault.issued["cn_aws"] = Json::parse(R"({"role":"Read"})");
    return true;
  });
  Json aws_view = connection_view(*v, aws);
  EXPECT_EQ(aws_view["status"], "ended");
  EXPECT_EQ(aws_view["error"], "IAM Identity Center ended the sign-in.");
  EXPECT_EQ(aws_view["aws"]["lastIssued"]["role"], "Read");
  // The expiry comes from the token cache by connection id, which is why it was null for this same
  // connection earlier.
  v->cache_token("cn_h", CachedToken{"at", 777});
  EXPECT_EQ(connection_view(*v, here)["expiresAt"], 777);

  Json list = connection_list_answer(*v, "personal", "u");
  // The member must be there even when there is no problem to report.
  EXPECT_TRUE(list.contains("problem"));
  EXPECT_TRUE(list["problem"].is_null());
  EXPECT_EQ(list["awsSignIns"].size(), 1u);
  EXPECT_EQ(list["flows"], Json::array());
}

}  // namespace
}  // namespace ax
