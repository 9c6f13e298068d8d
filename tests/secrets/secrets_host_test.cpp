// Shared secrets through two built hosts on the stand-in relay: Ann shares
// STRIPE_KEY with Bo through the share route, Bo's sync route brings it
// in, and stopping takes it away again.
#include <gtest/gtest.h>

#include "remote_kit/crypto.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

Json device_of(test::VqHost& h) { return Json::parse(test::read_text(h.data / "device.json")); }

std::optional<Json> listed(test::VqHost& h, const std::string& name) {
  const Json list = h.call("POST", "/api/secrets/sync").body;
  for (const Json& s : list.value("secrets", Json::array()))
    if (s.value("name", "") == name) return s;
  return std::nullopt;
}

TEST(SecretsHost, ShareSyncAndStopThroughTheRoutes) {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost a, b;
  relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
  relay.set_teams(Json{{"team-a", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                            Json{{"user", "user-2"}, {"name", "Bo"}}})}}}});
  const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}};
  a.sign_in_with_token("acct-1", "user-1");
  b.sign_in_with_token("acct-2", "user-2");
  a.start(env);
  b.start(env);
  const std::string b_id = device_of(b)["id"].get<std::string>();
  const std::string b_pub = device_of(b)["pub"].get<std::string>();
  ASSERT_TRUE(test::poll_until([&] {
    int published = 0;
    for (const Json& d : relay.devices()) published += d["id"] == b_id || d["id"] == device_of(a)["id"];
    return published >= 2;
  })) << relay.devices();

  auto added = a.call("POST", "/api/secrets", R"({"name":"STRIPE_KEY","value":"sk_live_1"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.body["secret"]["id"];
  const std::string code = rk::fingerprint_groups(*rk::decode_base64url(b_pub));
  const Json body{{"team", "team-a"},
                  {"people", Json::array({Json{{"user", "user-2"}, {"name", "Bo"}}})},
                  {"codes", {{b_id, code}}}};
  auto shared = a.call("POST", "/api/secrets/" + id + "/share", dump_compact(body));
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body["secret"]["name"], "STRIPE_KEY");

  std::optional<Json> got;
  ASSERT_TRUE(test::poll_until([&] { return (got = listed(b, "STRIPE_KEY")).has_value(); })) << b.host->err();
  EXPECT_EQ((*got)["scope"]["kind"], "shared-with-me");
  EXPECT_EQ((*got)["scope"]["by"], "Ann");
  EXPECT_FALSE(got->contains("value"));

  auto stopped = a.call("POST", "/api/secrets/" + id + "/unshare", R"({"who":"*"})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(test::poll_until([&] { return !listed(b, "STRIPE_KEY"); }));
  EXPECT_TRUE(listed(a, "STRIPE_KEY"));
}

}  // namespace
}  // namespace ax
