/*
 * Checks how edits to a stored connection are applied, refused and announced to other devices.
 * Each test stores fixture records in the rig's vault, sends a JSON body through
 * change_connection, then compares the result, the stored record and the rig's list of published
 * records. Accepted edits must leave the grant, holders and name alone; refused ones must leave no
 * trace in the vault or the list.
 */
#include "connections/connection_changes.hpp"

#include <gtest/gtest.h>

#include "connections/connection_store.hpp"
#include "connections/vault_rig.hpp"

namespace ax {
namespace {

class Changes : public test::VaultRig {
 protected:
  // The grant and holder are filled in so that a lost one shows up, and updatedAt is 1 so that a
  // real edit must give a later time.
  static Conn github() {
    Conn c;
    c.id = "cn_00000000000000d1";
    c.space = "personal";
    c.owner = "u";
    c.service = "github";  // offers read-only mode and toolsets
    c.name = "gh";
    c.auth = "oauth";
    c.updatedAt = 1;
    Grant g;
    g.refreshToken = "rt";
    c.grant = g;
    c.holders = {{"dev-here", "Here"}};
    return c;
  }
  // Starts from the github record, so the grant has to be cleared: this one carries its account
  // details in aws instead.
  static Conn aws() {
    Conn c = github();
    c.id = "cn_00000000000000d2";
    c.service = "aws-sso";
    c.auth = "aws-sso";
    c.name = "aws";
    c.grant.reset();
    c.aws = AwsDef{"https://x.awsapps.com/start", "us-east-1", "111122223333", "Dev", "Admin", "Writer",
                   "us-east-1", false};
    return c;
  }
  // Only the id is taken from c. The edit applies to the stored record, so earlier edits still
  // count even when a fresh fixture is passed.
  Result<Conn> patch(const Conn& c, const Json& body, const std::string& space = "personal",
                     const std::string& owner = "u") {
    return change_connection(*v, space, owner, c.id, body);
  }
};

TEST_F(Changes, SettingsFollowTheirRulesAndTokensStay) {
  store_connection(*v, github());
  Conn mcp = github();
  mcp.id = "cn_00000000000000d3";
  mcp.service = "mcp";  // neither read-only mode nor toolsets
  mcp.name = "srv";
  store_connection(*v, mcp);
  struct Case {
    const Conn* conn;
    Json body;
    std::function<void(const Conn&)> check;
  };
  const Conn gh = github();
  const std::string seventy(70, 'l');
  // The cases run in order on the same two stored records, and later ones expect what earlier ones
  // left behind. Members of the wrong type, members that don't apply to the service and a body
  // that isn't an object are ignored without an error.
  const Case cases[] = {
      {&gh, Json{{"defaultOn", true}, {"readOnly", true}, {"toolsets", "  repos,issues "}},
       [](const Conn& c) {
         EXPECT_TRUE(c.defaultOn);
         EXPECT_TRUE(c.readOnly);
         EXPECT_EQ(c.toolsets, "repos,issues");
       }},
      {&mcp, Json{{"readOnly", true}, {"toolsets", "repos"}},
       [](const Conn& c) {
         EXPECT_FALSE(c.readOnly);
         EXPECT_EQ(c.toolsets, "");
       }},
      {&gh, Json{{"label", "  " + seventy + "  "}}, [&](const Conn& c) { EXPECT_EQ(c.label, seventy.substr(0, 60)); }},
      {&gh, Json{{"label", " Wörk "}}, [](const Conn& c) { EXPECT_EQ(c.label, "Wörk"); }},
      {&gh, Json{{"defaultOn", "yes"}, {"label", 5}, {"region", "eu-west-1"}},
       [](const Conn& c) {
         EXPECT_TRUE(c.defaultOn);  // unchanged from the first case
         EXPECT_EQ(c.label, "Wörk");
         EXPECT_FALSE(c.aws);
       }},
      {&gh, Json::array({1, 2}), [](const Conn& c) { EXPECT_EQ(c.label, "Wörk"); }},
  };
  std::int64_t last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto changed = patch(*c.conn, c.body);
    ASSERT_TRUE(changed) << changed.error().message;
    const Conn stored = *find_connection(*v, c.conn->id);
    EXPECT_EQ(stored, *changed);
    c.check(stored);
    // Equal times are allowed, as two edits can fall on the same clock reading.
    EXPECT_GE(stored.updatedAt, last);
    EXPECT_GT(stored.updatedAt, 1);
    last = stored.updatedAt;
    EXPECT_EQ(stored.grant, c.conn->grant);
    EXPECT_EQ(stored.holders, c.conn->holders);
    EXPECT_EQ(stored.name, c.conn->name);
  }
  // One record per accepted edit, even for the array body that sets nothing.
  ASSERT_EQ(published.size(), std::size(cases));
  // The key is made of "c.", the connection's id and this device's id.
  EXPECT_EQ(published.back().first, "c.cn_00000000000000d1.dev-here");
}

TEST_F(Changes, AnAwsConnectionsRegionSwitchAndWriteRole) {
  store_connection(*v, aws());
  auto changed = patch(aws(), Json{{"region", "eu-west-1"}, {"mcp", true}, {"writeRole", "Other"}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->aws->region, "eu-west-1");
  EXPECT_TRUE(changed->aws->mcp);
  // The write role can be removed but not replaced: "Other" leaves Writer in place, and the empty
  // string clears it.
  EXPECT_EQ(changed->aws->writeRole, "Writer");
  changed = patch(aws(), Json{{"writeRole", ""}});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->aws->writeRole);

  const Conn before = *find_connection(*v, aws().id);
  published.clear();
  // The label is valid, but the bad region refuses the whole body, so neither is applied.
  auto refused = patch(aws(), Json{{"region", "moon-1"}, {"label", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "no_connection");
  EXPECT_EQ(refused.error().message, "That isn't an AWS region.");
  EXPECT_EQ(*find_connection(*v, aws().id), before);
  EXPECT_TRUE(published.empty());
}

TEST_F(Changes, AnotherSpacesOrPersonsConnectionIsNotThere) {
  store_connection(*v, github());
  // A wrong space and a wrong owner get the same reply, which doesn't reveal that the id exists
  // elsewhere.
  for (auto [space, owner] : {std::pair{"team-1", "u"}, std::pair{"personal", "someone-else"}}) {
    auto refused = patch(github(), Json{{"label", "x"}}, space, owner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "no_connection");
    EXPECT_EQ(refused.error().message, "There is no such connection in this space.");
  }
  Conn unknown = github();
  unknown.id = "cn_00000000000000ff";
  EXPECT_FALSE(patch(unknown, Json::object()));
  EXPECT_EQ(*find_connection(*v, github().id), github());
}

TEST_F(Changes, TheDeletionNotice) {
  // The connection was not stored first: the notice is built from the record passed in and carries
  // the given time, 42. It names just the id, space and owner, so the grant stays out.
  publish_connection_deletion(*v, github(), 42);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "c.cn_00000000000000d1.dev-here");
  EXPECT_EQ(dump_compact(published[0].second),
            R"({"type":"connection","conn":{"id":"cn_00000000000000d1","space":"personal","owner":"u"},)"
            R"("deleted":true,"at":42})");
}

}  // namespace
}  // namespace ax
