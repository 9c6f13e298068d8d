// The teammates' operations against the stand-in relay's team route, with
// the person, the registration and the team look-ups given by the test.
#include "share/teammates.hpp"

#include <gtest/gtest.h>

#include "remote_kit/crypto.hpp"
#include "support/fake_relay.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

std::string new_key_text() { return rk::encode_base64url(rk::generate_key_pair().pub); }
std::string code_of(const std::string& key_text) { return rk::fingerprint_groups(*rk::decode_base64url(key_text)); }

struct Rig {
  test::FakeRelay relay;
  test::TempDir dir;
  std::shared_ptr<ShareState> share = std::make_shared<ShareState>(dir / "verified-keys.json");
  SharePersonResult person = std::optional(SharePerson{"user-2", "acct-2"});
  std::optional<std::string> host_id = "host-0001";
  std::optional<Json> fresh_teams, cached;
  std::string base = relay.url();

  ShareDeps deps() {
    ShareDeps d;
    d.state = share;
    d.person = [this]() -> Task<SharePersonResult> { co_return person; };
    d.teams.account_teams = [this]() -> Task<std::optional<Json>> { co_return fresh_teams; };
    d.teams.cached_account = [this] { return cached; };
    d.relay_host_id = [this] { return host_id; };
    d.relay_base = [this] { return base; };
    return d;
  }
  ShareResult<Json> members(const std::string& team) {
    auto d = deps();
    return test::run_task(list_team_members(d, team));
  }
};

TEST(Teammates, MembersWithTheirDevicesCodesAndVerifiedKeys) {
  Rig rig;
  const std::string laptop = new_key_text(), phone = new_key_text(), unnamed = new_key_text();
  Json devices = Json::array({
      Json{{"id", "d1"}, {"pk", laptop}, {"name", "Laptop"}, {"code", "old"}, {"extra", 7}},
      Json{{"id", "d2"}, {"pk", "not base64url!"}},
      Json{{"id", "d3"}, {"pk", 12}},
      Json{{"id", ""}, {"pk", unnamed}},
      Json{{"id", "d4"}, {"pk", phone}},
  });
  auto set_team = [&](const Json& list) {
    rig.relay.set_teams(Json{{"t1",
                              {{"members", Json::array({Json{{"user", "user-2"}, {"name", "Me"}, {"devices", Json::array()}},
                                                        Json{{"user", "user-1"}, {"name", "Ann"}, {"email", "ann@x"},
                                                             {"devices", list}},
                                                        Json{{"user", "user-3"}, {"devices", "none"}}, 5})}}}});
  };
  set_team(devices);
  rig.relay.set_people(Json{{"acct-2", "user-2"}});
  test::write_text(rig.dir / "verified-keys.json",
                   dump_compact(Json{{"user-2", {{"user-1", {{"d1", {{"pk", laptop}, {"code", "c"}, {"at", 1234}}},
                                                              {"d4", {{"pk", new_key_text()}, {"at", 99}}}}}}}}));

  auto listed = rig.members("t1");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u) << dump_compact(*listed);
  // The caller is left out; Ann keeps only her devices with a key.
  const Json& ann = (*listed)[0];
  EXPECT_EQ(ann["user"], "user-1");
  EXPECT_EQ(ann["email"], "ann@x");
  ASSERT_EQ(ann["devices"].size(), 3u);
  EXPECT_EQ(dump_compact(ann["devices"][0]),
            dump_compact(Json{{"id", "d1"}, {"pk", laptop}, {"name", "Laptop"}, {"code", code_of(laptop)}, {"extra", 7},
                              {"verified", true}, {"changed", false}, {"verifiedAt", 1234}}));
  EXPECT_EQ(dump_compact(ann["devices"][1]), dump_compact(Json{{"id", ""}, {"pk", unnamed}, {"code", code_of(unnamed)}}));
  EXPECT_EQ(ann["devices"][2]["verified"], false);
  EXPECT_EQ(ann["devices"][2]["changed"], true);
  EXPECT_EQ(ann["devices"][2]["verifiedAt"], nullptr);
  EXPECT_EQ(dump_compact((*listed)[1]),
            dump_compact(Json{{"user", "user-3"}, {"name", nullptr}, {"email", nullptr}, {"devices", Json::array()}}));
  EXPECT_EQ(dump_compact((*listed)[2]),
            dump_compact(Json{{"user", nullptr}, {"name", nullptr}, {"email", nullptr}, {"devices", Json::array()}}));
  // The keys shown are remembered; a device without an id is not.
  EXPECT_EQ(rig.share->seen_device_key({"user-2", "user-1", "d1"}), laptop);
  EXPECT_EQ(rig.share->seen_device_key({"user-2", "user-1", "d4"}), phone);
  EXPECT_FALSE(rig.share->seen_device_key({"user-2", "user-1", ""}));
  EXPECT_FALSE(rig.share->seen_device_key({"user-2", "user-1", "d2"}));

  // Ann's laptop gets a new key: no longer verified, changed, and the new
  // key is the one remembered.
  const std::string renewed = new_key_text();
  devices[0]["pk"] = renewed;
  set_team(devices);
  listed = rig.members("t1");
  ASSERT_TRUE(listed);
  const Json& laptop_now = (*listed)[0]["devices"][0];
  EXPECT_EQ(laptop_now["code"], code_of(renewed));
  EXPECT_EQ(laptop_now["verified"], false);
  EXPECT_EQ(laptop_now["changed"], true);
  EXPECT_EQ(laptop_now["verifiedAt"], nullptr);
  EXPECT_EQ(rig.share->seen_device_key({"user-2", "user-1", "d1"}), renewed);
  // A damaged verified-keys.json: nothing verified, nothing changed.
  test::write_text(rig.dir / "verified-keys.json", "{not json");
  listed = rig.members("t1");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["devices"][0]["changed"], false);
}

TEST(Teammates, MemberListFailures) {
  Rig rig;
  rig.relay.set_people(Json{{"acct-2", "user-2"}});
  rig.relay.set_teams(Json{{"t1", {{"members", Json::array({Json{{"user", "user-1"}}})}}},
                           {"t2", {{"members", Json::array({Json{{"user", "user-2"}}})}}}});
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string team;
    int status;
    std::string code, message;
  } cases[] = {
      {"account unreadable", [](Rig& r) { r.person = std::unexpected(std::string("The account broke.")); }, "t2", 502,
       "account", "The account broke."},
      {"signed out", [](Rig& r) { r.person = std::optional<SharePerson>(); }, "t2", 401, "signed_out",
       "Sign in to share sessions."},
      {"never registered", [](Rig& r) { r.host_id.reset(); }, "t2", 409, "no_relay",
       "Turn the relay on to share sessions."},
      {"empty registration", [](Rig& r) { r.host_id = ""; }, "t2", 409, "no_relay",
       "Turn the relay on to share sessions."},
      {"not in the team", [](Rig&) {}, "t1", 403, "relay", "You are not in that team (with Pelorcast)."},
      {"unknown team", [](Rig&) {}, "t9", 403, "relay", "You are not in that team (with Pelorcast)."},
      {"not json",
       [](Rig& r) { r.relay.set_modes(Json::array({Json{{"path", "members"}, {"status", 200}, {"nonJson", true}}})); },
       "t2", 502, "relay", "The relay did not answer."},
      {"no members list",
       [](Rig& r) {
         r.relay.set_modes(Json::array({Json{{"path", "members"}, {"status", 200}, {"body", {{"members", 3}}}}}));
       },
       "t2", 502, "relay", "The relay did not answer."},
      {"server error",
       [](Rig& r) { r.relay.set_modes(Json::array({Json{{"path", "members"}, {"status", 500}}})); }, "t2", 502, "relay",
       "The relay did not answer."},
      {"relay down", [](Rig& r) { r.base = "http://127.0.0.1:1"; }, "t2", 502, "relay", "The relay did not answer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.person = std::optional(SharePerson{"user-2", "acct-2"});
    rig.host_id = "host-0001";
    rig.base = rig.relay.url();
    rig.relay.set_modes(Json::array());
    c.arrange(rig);
    auto listed = rig.members(c.team);
    ASSERT_FALSE(listed) << dump_compact(*listed);
    EXPECT_EQ(listed.error().status, c.status);
    EXPECT_EQ(listed.error().error, c.code);
    EXPECT_EQ(listed.error().message, c.message);
  }
  // The team route got the account token, and the team as one segment.
  bool sent = false;
  for (const Json& r : rig.relay.requests())
    if (r["path"] == "/v1/teams/t2/members") sent = sent || r["bearer"] == "acct-2";
  EXPECT_TRUE(sent);
}

TEST(Teammates, TeamsAndThePersonsId) {
  Rig rig;
  auto d = rig.deps();
  const Json fresh = Json::array({Json{{"id", "team-a"}, {"name", "Alpha"}, {"role", "admin"}}});
  rig.fresh_teams = fresh;
  rig.cached = Json{{"teams", {{"team-b", {{"name", "Beta"}, {"slug", "beta"}}}}}};
  EXPECT_EQ(test::run_task(list_account_teams(d)).value(), fresh);
  // The team service is away: the cached account's teams.
  rig.fresh_teams.reset();
  EXPECT_EQ(test::run_task(list_account_teams(d)).value(),
            Json::array({Json{{"id", "team-b"}, {"name", "Beta"}, {"slug", "beta"}}}));
  rig.cached.reset();
  EXPECT_EQ(test::run_task(list_account_teams(d)).value(), Json::array());
  EXPECT_EQ(test::run_task(signed_in_user_id(d)).value(), "user-2");

  rig.person = std::optional<SharePerson>();
  rig.fresh_teams = fresh;
  EXPECT_EQ(test::run_task(list_account_teams(d)).value(), Json::array());
  auto who = test::run_task(signed_in_user_id(d));
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().status, 401);
  EXPECT_EQ(who.error().error, "signed_out");
  EXPECT_EQ(who.error().message, "Sign in first.");

  rig.person = std::unexpected(std::string("The account broke."));
  for (bool teams : {true, false}) {
    std::expected<void, ShareError> outcome;
    if (teams) {
      auto r = test::run_task(list_account_teams(d));
      if (!r) outcome = std::unexpected(r.error());
    } else {
      auto r = test::run_task(signed_in_user_id(d));
      if (!r) outcome = std::unexpected(r.error());
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, 502);
    EXPECT_EQ(outcome.error().error, "account");
    EXPECT_EQ(outcome.error().message, "The account broke.");
  }
}

}  // namespace
}  // namespace ax
