// A team's connections from the stand-in relay: the cache and its stale
// fallback, 403/404 dropping the entry, the fetch's time limit, and the
// clean-up of credentials that vanished connections left.
#include <gtest/gtest.h>

#include "team_conns/team_fetch.hpp"
#include "team_world.hpp"

namespace ax {
namespace {

using test::team_record;

class TeamFetch : public ::testing::Test {
 protected:
  test::TeamWorld w;
  void SetUp() override {
    w.relay.set_conns(Json{{"T", {{"connections", Json::array({team_record("tc_00000000000000aa", "linear")})}}}});
  }
  std::optional<Json> fetch(std::int64_t freshness) {
    return w.run(fetch_team_connections(w.teams, "T", freshness));
  }
  void relay_answers(Json mode) {
    mode["method"] = "GET";
    mode["path"] = "^/v1/conns/T$";
    w.relay.set_modes(Json::array({mode}));
  }
};

TEST_F(TeamFetch, FreshnessZeroAsksAndAStaleAnswerServesWhileTheServiceIsDown) {
  auto first = fetch(0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["connections"][0]["name"], "linear");
  EXPECT_EQ((*first)["pausedAll"], nullptr);
  EXPECT_TRUE(fetch(5000));
  EXPECT_EQ(w.requests_to("GET", "/v1/conns/T").size(), 1u);  // the second came from the cache
  relay_answers(Json{{"status", 503}});
  EXPECT_EQ(fetch(0), first);
  EXPECT_EQ(w.requests_to("GET", "/v1/conns/T").size(), 2u);
  w.clock += 600000;
  EXPECT_EQ(fetch(0), first);
  w.clock += 1;
  EXPECT_FALSE(fetch(0));
  EXPECT_FALSE(w.run(fetch_team_connections(w.teams, "personal", 0)));
}

TEST_F(TeamFetch, ForbiddenOrGoneDropsTheEntry) {
  for (int status : {403, 404}) {
    relay_answers(Json::object());
    ASSERT_TRUE(fetch(0));
    relay_answers(Json{{"status", status}, {"times", 1}});
    EXPECT_FALSE(fetch(0)) << status;
    relay_answers(Json{{"status", 500}});
    EXPECT_FALSE(fetch(0)) << "the removed team's list came back after " << status;
  }
}

// The relay answers only after an hour: a fetch that ends at all ended at
// its 6 s limit, with the answer before.
TEST_F(TeamFetch, AFetchOverItsTimeLimitFallsBack) {
  auto first = fetch(0);
  ASSERT_TRUE(first);
  relay_answers(Json{{"delayMs", 3600000}});
  EXPECT_EQ(fetch(0), first);
  EXPECT_EQ(w.requests_to("GET", "/v1/conns/T").size(), 2u);
}

SecretRow credential(const std::string& name, std::int64_t created, std::string owner = "user-1",
                     std::string team = "T") {
  SecretRow r;
  r.id = "id-" + name + "-" + owner + "-" + team;
  r.name = name;
  r.kind = "connection";
  r.mine = true;
  r.owner = std::move(owner);
  r.value = "v";
  r.createdAt = created;
  r.team = TeamRef{std::move(team), "Team"};
  return r;
}

TEST_F(TeamFetch, OnlyThisPersonsVanishedCredentialsOlderThanTwoMinutesGo) {
  const std::int64_t now = w.clock;
  {
    std::lock_guard lock(w.mu);
    w.rows = {credential("TC_00000000000000aa", now - 600000), credential("TC_00000000000000bb", now - 120001),
              credential("TC_00000000000000cc", now - 60000), credential("TC_00000000000000dd", now - 600000, "user-2"),
              credential("TC_00000000000000ee", now - 600000, "user-1", "U")};
    SecretRow plain = credential("TC_00000000000000ff", now - 600000);
    plain.kind = "";
    w.rows.push_back(plain);
  }
  // A 200 whose `connections` is not a list deletes nothing.
  relay_answers(Json{{"status", 200}, {"body", {{"connections", "none"}}}, {"times", 1}});
  ASSERT_TRUE(fetch(0));
  ASSERT_TRUE(fetch(0));
  ASSERT_TRUE(test::poll_until([&] { return !w.deletions().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(w.deletions(), std::vector<std::string>{"id-TC_00000000000000bb-user-1-T"});
}

}  // namespace
}  // namespace ax
