// A teammate's use of a shared secret told to its owner, through two built
// hosts on the stand-in relay: Ann shares STRIPE_KEY with Bo, Bo's team
// session types it into a loopback page with the real browser, and Ann's
// next sync shows that use in the secret's log under Bo's name.
#include <gtest/gtest.h>

#include "main/browser_tools_host.hpp"
#include "remote_kit/crypto.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/playwright_setup.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
namespace rk = remote_kit;
using namespace std::chrono_literals;

TEST(SecretReportsOnTheHost, ATeammatesBrowserUseReachesTheOwnersLog) {
  test::FakeRelay relay;
  test::FakeTeamService site;
  relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
  relay.set_teams(Json{{"team-a", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                            Json{{"user", "user-2"}, {"name", "Bo"}}})}}}});
  const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", site.url()}};
  test::VqHost ann;
  ann.sign_in_with_token("acct-1", "user-1");
  ann.start(env);

  test::LoginSite page;
  test::TempDir env_dir;
  const fs::path pw = test::prepare_real_playwright(env_dir.path());
  const Json team{{"id", "team-a"}, {"name", "Alpha"}, {"slug", "alpha"}};
  test::ToolsHost bo(Json::parse(R"([{"text":["Hi."]}])"), test::browser_env(env_dir, pw, false, env),
                     Json::array({"personal", "team-a"}), [](const fs::path& data) {
                       test::put_text(data / "account.json",
                                      dump_compact(Json{{"token", "acct-2"},
                                                        {"user", {{"id", "user-2"}, {"email", "bo@example.com"}}}}));
                     });
  test::prepare_real_playwright(bo.dir.path());
  const Json bo_device = Json::parse(test::read_text(bo.dir / "data" / "device.json"));
  const std::string bo_id = bo_device["id"];
  ASSERT_TRUE(test::poll_until([&] {
    int published = 0;
    for (const Json& d : relay.devices()) published += d["id"] == bo_id || d["user"] == "user-1";
    return published >= 2;
  }, 60s)) << relay.devices();

  auto added = ann.call("POST", "/api/secrets", R"({"name":"STRIPE_KEY","value":"sk_live_1","domains":"127.0.0.1"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.body["secret"]["id"];
  const Json share{{"team", "team-a"},
                   {"people", Json::array({Json{{"user", "user-2"}, {"name", "Bo"}}})},
                   {"codes", {{bo_id, rk::fingerprint_groups(*rk::decode_base64url(bo_device["pub"].get<std::string>()))}}}};
  auto shared = ann.call("POST", "/api/secrets/" + id + "/share", dump_compact(share));
  ASSERT_EQ(shared.status, 200) << shared.body;
  ASSERT_TRUE(test::poll_until([&] {
    const Json list = bo.call("POST", "/api/secrets/sync").second;
    for (const Json& s : list.value("secrets", Json::array()))
      if (s.value("name", "") == "STRIPE_KEY") return true;
    return false;
  }, 60s)) << bo.host->err();

  // Bo's session in the team types the secret into the page.
  Json start = test::start_with_browser("abc", true);
  start["agentSpace"] = team;
  start["secretSession"] = Json{{"id", "s-bo"}, {"title", "Deploy"}, {"space", team}};
  bo.start_session(start);
  const std::string token = bo.run_token();
  Json opened = test::browser_call(bo, token, "browser_navigate", Json{{"url", page.url()}});
  ASSERT_NE(test::text_of(opened).find("textbox \"Password\" [ref=e4]"), std::string::npos) << opened;
  Json typed = test::browser_call(bo, token, "browser_type", Json{{"target", "e4"}, {"text", "{{secret:STRIPE_KEY}}"}});
  ASSERT_NE(typed.value("isError", false), true) << typed;

  // The report is sealed to Ann's device; her next sync adds it to the log.
  Json rows;
  ASSERT_TRUE(test::poll_until([&] {
    (void)ann.call("POST", "/api/secrets/sync");
    rows = ann.call("GET", "/api/secrets/" + id + "/log").body.value("uses", Json::array());
    return !rows.empty();
  }, 90s)) << relay.rooms() << bo.host->err();
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["by"], "Bo");
  EXPECT_EQ(rows[0]["device"], "report:1");
  EXPECT_EQ(rows[0]["ok"], true);
  EXPECT_EQ(rows[0]["name"], "STRIPE_KEY");
  EXPECT_EQ(rows[0]["session"], nullptr);
  EXPECT_EQ(dump_compact(rows).find("sk_live_1"), std::string::npos);
  // Another sync adds nothing new.
  (void)ann.call("POST", "/api/secrets/sync");
  EXPECT_EQ(ann.call("GET", "/api/secrets/" + id + "/log").body["uses"].size(), 1u);
}

}  // namespace
}  // namespace ax
