// Shared secrets through two built hosts on the stand-in relay: Ann shares
// STRIPE_KEY with Bo through the share route, Bo's sync route brings it
// in, and stopping takes it away again.
#include <gtest/gtest.h>

#include "remote_kit/crypto.hpp"
#include "common/time_text.hpp"
#include "support/fake_messages_api.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/test_models.hpp"
#include "support/tiny_http_server.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

Json device_of(test::VqHost& h) { return Json::parse(test::read_text(h.data / "device.json")); }

// Both hosts' devices are among the people's published devices.
bool both_published(test::FakeRelay& relay, test::VqHost& one, test::VqHost& two) {
  const Json ids = Json::array({device_of(one)["id"], device_of(two)["id"]});
  return test::poll_until([&] {
    int published = 0;
    for (const Json& d : relay.devices()) published += d["id"] == ids[0] || d["id"] == ids[1];
    return published >= 2;
  });
}

std::optional<Json> listed(test::VqHost& h, const std::string& name) {
  const Json list = h.call("POST", "/api/secrets/sync").body;
  for (const Json& s : list.value("secrets", Json::array()))
    if (s.value("name", "") == name) return s;
  return std::nullopt;
}

// Ann (user-1) and Bo (user-2) of team-a, each with a host signed in on
// the stand-in relay, both devices published.
class SharedSecretsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
    relay.set_teams(Json{{"team-a", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                              Json{{"user", "user-2"}, {"name", "Bo"}}})}}}});
    const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}};
    a.sign_in_with_token("acct-1", "user-1");
    b.sign_in_with_token("acct-2", "user-2");
    a.start(env);
    b.start(env);
    b_id = device_of(b)["id"].get<std::string>();
    b_pub = device_of(b)["pub"].get<std::string>();
    ASSERT_TRUE(both_published(relay, a, b)) << relay.devices();
  }
  // A's secret shared with Bo.
  void share_with_bo(const std::string& id) {
    const std::string code = rk::fingerprint_groups(*rk::decode_base64url(b_pub));
    const Json body{{"team", "team-a"},
                    {"people", Json::array({Json{{"user", "user-2"}, {"name", "Bo"}}})},
                    {"codes", {{b_id, code}}}};
    auto shared = a.call("POST", "/api/secrets/" + id + "/share", dump_compact(body));
    ASSERT_EQ(shared.status, 200) << shared.body;
    EXPECT_EQ(shared.body["secret"]["name"], "STRIPE_KEY");
  }

  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost a, b;
  std::string b_id, b_pub;
};

TEST_F(SharedSecretsHost, ShareSyncAndStopThroughTheRoutes) {
  auto added = a.call("POST", "/api/secrets", R"({"name":"STRIPE_KEY","value":"sk_live_1"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.body["secret"]["id"];
  share_with_bo(id);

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

// Whom a secret can be shared with: the team directory's Pelorcast users
// but the asker, with the devices the relay knows; the relay's members as
// they are while the directory is down; nothing for a copy shared with me.
TEST_F(SharedSecretsHost, ShareOptionsThroughTheRoute) {
  auto member = [](const char* user, const char* name, Json products) {
    return Json{{"userId", user}, {"name", name}, {"email", std::string(user) + "@example.com"}, {"products", products}};
  };
  team.configure(Json{{"directory", {{"team-a", Json::array({member("user-1", "Ann", Json::array({"pelorcast"})),
                                                             member("user-2", "Bo", Json::array({"pelorcast", "other"})),
                                                             member("user-3", "Cy", Json::array())})}}}});
  auto added = a.call("POST", "/api/secrets", R"({"name":"STRIPE_KEY","value":"sk_live_1"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.body["secret"]["id"];
  auto options = a.call("GET", "/api/secrets/" + id + "/recipients");
  ASSERT_EQ(options.status, 200) << options.body;
  ASSERT_EQ(options.body["teams"].size(), 1u) << options.body;
  const Json& t = options.body["teams"][0];
  EXPECT_EQ(t["id"], "team-a");
  EXPECT_EQ(t["name"], "Alpha");
  ASSERT_EQ(t["people"].size(), 1u) << t;
  const Json& bo = t["people"][0];
  EXPECT_EQ(bo["user"], "user-2");
  EXPECT_EQ(bo["name"], "Bo");
  EXPECT_EQ(bo["ready"], true);
  ASSERT_EQ(bo["devices"].size(), 1u) << bo;
  EXPECT_EQ(bo["devices"][0]["id"], b_id);
  EXPECT_EQ(bo["devices"][0]["code"], rk::fingerprint_groups(*rk::decode_base64url(b_pub)));
  EXPECT_EQ(bo["devices"][0]["verified"], false);
  EXPECT_EQ(bo["devices"][0]["changed"], false);
  EXPECT_EQ(options.body["secret"]["id"], id);
  EXPECT_FALSE(options.body["secret"].contains("value"));

  // The directory down: the relay's members, Ann too.
  team.configure(Json{{"directory", Json::object()}});
  auto fallback = a.call("GET", "/api/secrets/" + id + "/recipients");
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  std::vector<std::string> users;
  for (const Json& p : fallback.body["teams"][0]["people"]) users.push_back(p["user"].get<std::string>());
  EXPECT_EQ(users, (std::vector<std::string>{"user-1", "user-2"}));

  share_with_bo(id);
  std::string copy;
  ASSERT_TRUE(test::poll_until([&] {
    auto got = listed(b, "STRIPE_KEY");
    if (got) copy = (*got)["id"].get<std::string>();
    return got.has_value();
  })) << b.host->err();
  auto theirs = b.call("GET", "/api/secrets/" + copy + "/recipients");
  EXPECT_EQ(theirs.status, 403);
  EXPECT_EQ(theirs.body, (Json{{"error", "forbidden"}, {"message", "Only its owner shares a secret."}}));
  EXPECT_EQ(a.call("GET", "/api/secrets/00000000-no-such/recipients").status, 404);
}

// The seq under which the person's log keeps `name` (0: not there).
std::int64_t log_seq(test::FakeRelay& relay, const std::string& bearer, const std::string& name) {
  for (const Json& r : relay.log(bearer))
    if (r["id"] == name) return r["seq"].get<std::int64_t>();
  return 0;
}

std::optional<Json> listed_now(test::VqHost& h, const std::string& name) {
  const Json list = h.call("GET", "/api/secrets").body;
  for (const Json& s : list.value("secrets", Json::array()))
    if (s.value("name", "") == name) return s;
  return std::nullopt;
}

void sync_log_now(test::VqHost& h) {
  auto round = h.call("POST", "/api/vq/sync/now", "{}");
  ASSERT_EQ(round.status, 200) << round.body;
  EXPECT_EQ(round.body["error"], nullptr) << round.body;
}

// Ann's two computers, A1 and A2, keep one vault through her sync log: her
// own secrets, their deletions and the keys A1 holds of a secret Bo shares
// with her, none of it written back by the computer that took it in.
TEST(SecretsHost, TwoComputersOfOnePersonKeepOneVault) {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost a1, a2, b;
  relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
  relay.set_teams(Json{{"team-a", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Bo"}},
                                                            Json{{"user", "user-2"}, {"name", "Ann"}}})}}}});
  const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}};
  // Bo is the team service's signed-in person, the one with a team.
  a1.sign_in_with_token("acct-2", "user-2");
  a2.sign_in_with_token("acct-2", "user-2");
  b.sign_in_with_token("acct-1", "user-1");
  // Both of Ann's computers hold her sessions key, as paired computers do.
  const std::string key = rk::encode_base64url(Bytes(32, 7));
  for (test::VqHost* h : {&a1, &a2}) test::put_text(h->data / "sessions-key.json", dump_compact(Json{{"sessions-key", key}}));
  // A1 runs sessions with the real claude on the stand-in Messages API.
  std::filesystem::create_directories(a1.dir / "api");
  std::filesystem::create_directories(a1.dir / "work");
  test::FakeApi api(a1.dir / "api", Json::parse(R"([{"text":["ready"]}])"));
  test::write_test_models(a1.data, api.url());
  a1.start(env);
  b.start(env);
  const std::string a1_id = device_of(a1)["id"].get<std::string>();
  ASSERT_TRUE(both_published(relay, a1, b)) << relay.devices();

  // Bo shares a secret with Ann while only A1 is there: A1 alone holds its key.
  auto bos = b.call("POST", "/api/secrets", R"({"name":"FROM_BO","value":"bo_value"})");
  ASSERT_EQ(bos.status, 201) << bos.body;
  const std::string code = rk::fingerprint_groups(*rk::decode_base64url(device_of(a1)["pub"].get<std::string>()));
  const Json share{{"team", "team-a"},
                   {"people", Json::array({Json{{"user", "user-2"}, {"name", "Ann"}}})},
                   {"codes", {{a1_id, code}}}};
  auto shared = b.call("POST", "/api/secrets/" + bos.body["secret"]["id"].get<std::string>() + "/share",
                       dump_compact(share));
  ASSERT_EQ(shared.status, 200) << shared.body;
  ASSERT_TRUE(test::poll_until([&] { return listed(a1, "FROM_BO").has_value(); })) << a1.host->err();

  // Ann's own secret, and the keys of Bo's, go into her log.
  auto mine = a1.call("POST", "/api/secrets", R"({"name":"ANN_KEY","value":"ann_value","domains":"127.0.0.1"})");
  ASSERT_EQ(mine.status, 201) << mine.body;
  const std::string id = mine.body["secret"]["id"];
  std::string room;
  ASSERT_TRUE(test::poll_until([&] {
    a1.call("POST", "/api/secrets/sync");
    for (const Json& r : relay.log("acct-2"))
      if (r["id"].get<std::string>().starts_with("y.")) room = r["id"].get<std::string>().substr(2);
    return !room.empty() && log_seq(relay, "acct-2", "x." + id) > 0;
  }));
  const std::int64_t x_seq = log_seq(relay, "acct-2", "x." + id);
  const std::int64_t y_seq = log_seq(relay, "acct-2", "y." + room);

  // A2 starts later: its sync round brings both in, and the keys let it
  // open Bo's room, whose envelopes were sealed to A1 only.
  a2.start(env);
  sync_log_now(a2);
  std::optional<Json> got;
  ASSERT_TRUE(test::poll_until([&] { return (got = listed_now(a2, "ANN_KEY")).has_value(); })) << a2.host->err();
  EXPECT_EQ((*got)["mine"], true);
  EXPECT_EQ((*got)["id"], id);
  ASSERT_TRUE(test::poll_until([&] { return (got = listed_now(a2, "FROM_BO")).has_value(); })) << a2.host->err();
  EXPECT_EQ((*got)["mine"], false);
  EXPECT_EQ((*got)["scope"]["kind"], "shared-with-me");
  // Nothing taken in goes back.
  a2.call("POST", "/api/secrets/sync");
  EXPECT_EQ(log_seq(relay, "acct-2", "x." + id), x_seq);
  EXPECT_EQ(log_seq(relay, "acct-2", "y." + room), y_seq);

  // A session on A1 uses ANN_KEY through a connection: the use reaches A2
  // as A1's usage row, and A1 never takes it back as another's.
  test::TinyServer mcp([](const std::string&) { return test::http_reply(500, "{}"); });
  const Json connector{{"server", "crm"},
                       {"kind", "connection"},
                       {"resource", mcp.url("/mcp")},
                       {"headers", {{"X-Key", "{{secret:ANN_KEY}}"}}},
                       {"expiresAt", now_ms() + 3600000},
                       {"connection", "cn_0123456789abcdef"}};
  const Json start{{"cwd", (a1.dir / "work").string()},
                   {"prompt", "hi"},
                   {"device", "screen-1"},
                   {"deviceName", "Laptop"},
                   {"secretSession", {{"id", "s-1"}, {"title", "CRM"}, {"space", nullptr}}},
                   {"connectors", Json::array({connector})}};
  auto session = a1.call("POST", "/api/sessions", dump_compact(start));
  ASSERT_EQ(session.status, 201) << session.body;
  ASSERT_TRUE(test::poll_until([&] { return mcp.last_request().find("ann_value") != std::string::npos; }))
      << a1.host->err();
  const std::string uses_name = "u." + id + "." + a1_id;
  ASSERT_TRUE(test::poll_until([&] {
    a1.call("POST", "/api/secrets/sync");
    return log_seq(relay, "acct-2", uses_name) > 0;
  }));
  sync_log_now(a2);
  Json rows;
  ASSERT_TRUE(test::poll_until([&] {
    rows = a2.call("GET", "/api/secrets/" + id + "/log").body["uses"];
    return rows.is_array() && !rows.empty();
  })) << rows;
  EXPECT_EQ(rows[0]["device"], a1_id);
  EXPECT_EQ(rows[0]["tool"], "connection");
  EXPECT_EQ(rows[0]["ok"], true);
  sync_log_now(a1);
  a2.call("POST", "/api/secrets/sync");
  const std::string from_a2 = "u." + id + "." + device_of(a2)["id"].get<std::string>();
  EXPECT_EQ(log_seq(relay, "acct-2", from_a2), 0) << "A2 sends no rows it took in";

  // A deletion on A1 takes it off A2.
  auto deleted = a1.call("DELETE", "/api/secrets/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  a1.call("POST", "/api/secrets/sync");
  ASSERT_GT(log_seq(relay, "acct-2", "x." + id), x_seq);
  sync_log_now(a2);
  ASSERT_TRUE(test::poll_until([&] { return !listed_now(a2, "ANN_KEY"); }));
  EXPECT_FALSE(listed_now(a1, "ANN_KEY"));
  EXPECT_TRUE(listed_now(a2, "FROM_BO"));
}

}  // namespace
}  // namespace ax
