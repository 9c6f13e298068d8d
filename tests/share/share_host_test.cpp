// The share family through built hosts on the stand-in relay: B lists the
// members of a team it shares with A, whose device A published itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "page_routes/pages_host.hpp"
#include "remote_kit/crypto.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/session_seed.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

bool connected(test::VqHost& h) { return h.call("GET", "/api/relay").body.value("connected", false); }

// A signed in as user-1 and started, until it is on the relay; the id and
// key of the device it published.
void start_a(test::VqHost& a, const std::map<std::string, std::string>& env, std::string& id, std::string& pub) {
  a.sign_in_with_token("acct-1", "user-1");
  a.start(env);
  ASSERT_TRUE(test::poll_until([&] { return connected(a); })) << a.host->err();
  const Json device = Json::parse(test::read_text(a.data / "device.json"));
  id = device["id"].get<std::string>();
  pub = device["pub"].get<std::string>();
}

TEST(ShareHost, TeammatesAndTheirDeviceKeys) {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost a, b;
  relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
  relay.set_teams(Json{{"t1", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                        Json{{"user", "user-2"}, {"name", "Bo"}}})}}},
                       {"t2", {{"members", Json::array({Json{{"user", "user-1"}}})}}}});
  const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}};
  std::string a_id, a_pub;
  ASSERT_NO_FATAL_FAILURE(start_a(a, env, a_id, a_pub));

  // B has never been registered with the relay.
  relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", "^/v1/remote/hosts$"}, {"status", 503}}}));
  b.sign_in_with_token("acct-2", "user-2");
  b.start(env);
  auto unregistered = b.call("GET", "/api/teams/t1/members");
  EXPECT_EQ(unregistered.status, 409);
  EXPECT_EQ(unregistered.body, (Json{{"error", "no_relay"}, {"message", "Turn the relay on to share sessions."}}));
  relay.set_modes(Json::array());
  ASSERT_TRUE(test::poll_until([&] { return connected(b); })) << b.host->err();

  auto members = [&] { return b.call("GET", "/api/teams/t1/members"); };
  Json listed;
  ASSERT_TRUE(test::poll_until([&] {
    listed = members().body;
    return listed["members"].size() == 1 && listed["members"][0]["devices"].size() == 1;
  })) << dump_compact(listed);
  const Json& ann = listed["members"][0];
  EXPECT_EQ(ann["user"], "user-1");
  EXPECT_EQ(ann["name"], "Ann");
  const Json& device = ann["devices"][0];
  EXPECT_EQ(device["id"], a_id);
  EXPECT_EQ(device["pk"], a_pub);
  EXPECT_EQ(device["code"], rk::fingerprint_groups(*rk::decode_base64url(a_pub)));
  EXPECT_EQ(device["verified"], false);
  EXPECT_EQ(device["changed"], false);

  // Verified with this key (the verification route's file), then A's key
  // changes on the relay.
  test::write_text(b.data / "verified-keys.json",
                   dump_compact(Json{{"user-2", {{"user-1", {{a_id, {{"pk", a_pub}, {"code", "x"}, {"at", 1234}}}}}}}}));
  Json verified = members().body["members"][0]["devices"][0];
  EXPECT_EQ(verified["verified"], true);
  EXPECT_EQ(verified["changed"], false);
  EXPECT_EQ(verified["verifiedAt"], 1234);
  relay.set_device_key(a_id, rk::encode_base64url(rk::generate_key_pair().pub));
  Json changed = members().body["members"][0]["devices"][0];
  EXPECT_EQ(changed["verified"], false);
  EXPECT_EQ(changed["changed"], true);
  EXPECT_EQ(changed["verifiedAt"], nullptr);

  auto outside = b.call("GET", "/api/teams/t2/members");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, (Json{{"error", "relay"}, {"message", "You are not in that team (with Pelorcast)."}}));
  for (const std::string& path : {"/api/teams/" + std::string(65, 'a') + "/members", std::string("/api/teams/t.1/members")})
    EXPECT_EQ(b.call("GET", path).status, 404) << path;

  auto teams = b.call("GET", "/api/share/teams");
  EXPECT_EQ(teams.status, 200);
  ASSERT_EQ(teams.body["teams"].size(), 1u) << dump_compact(teams.body);
  EXPECT_EQ(teams.body["teams"][0]["id"], "team-a");

  const std::string share = "/api/sessions/0b5e7a9c-0000-4000-8000-000000000001/share";
  EXPECT_EQ(b.call("GET", share).body, (Json{{"share", nullptr}}));
  EXPECT_EQ(b.call("DELETE", share).body, (Json{{"share", nullptr}}));
  auto put = b.call("PUT", share, "{}");
  EXPECT_EQ(put.status, 410);
  EXPECT_EQ(put.body,
            (Json{{"error", "sharing_off"}, {"message", "Sharing sessions with teammates is off; use Hand over."}}));

  ASSERT_EQ(b.call("POST", "/api/account/sign-out", "{}").status, 200);
  EXPECT_EQ(b.call("GET", "/api/share/teams").body, (Json{{"teams", Json::array()}}));
  auto signed_out = members();
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_EQ(signed_out.body, (Json{{"error", "signed_out"}, {"message", "Sign in to share sessions."}}));
}

// B marks the devices of a teammate it listed, twenty at once, and
// forgets marks; the file is only written when a mark changes.
TEST(ShareHost, MarksOfVerifiedDevices) {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost b;
  constexpr int kDevices = 20;
  Json devices = Json::array();
  std::vector<std::string> keys;
  for (int i = 0; i < kDevices; ++i) {
    keys.push_back(rk::encode_base64url(rk::generate_key_pair().pub));
    devices.push_back(Json{{"id", "d" + std::to_string(i)}, {"name", "Phone"}, {"pk", keys.back()}});
  }
  relay.set_people(Json{{"acct-2", "user-2"}});
  relay.set_teams(Json{{"t1", {{"members", Json::array({Json{{"user", "user-2"}},
                                                        Json{{"user", "user-7"}, {"devices", devices}}})}}}});
  b.sign_in_with_token("acct-2", "user-2");
  b.start({{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}});
  ASSERT_TRUE(test::poll_until([&] { return connected(b); })) << b.host->err();
  const auto file = b.data / "verified-keys.json";
  auto digits = [&](int i) { return rk::fingerprint_digits(*rk::decode_base64url(keys[i])); };
  auto mark = [&](int i, const std::string& code) {
    return b.call_json("POST", "/api/vq/verified",
                       Json{{"user", "user-7"}, {"device", "d" + std::to_string(i)}, {"code", code}, {"name", "Phone"}});
  };

  // Nothing listed yet.
  auto unlisted = mark(0, digits(0));
  EXPECT_EQ(unlisted.status, 409);
  EXPECT_EQ(unlisted.body, (Json{{"error", "unknown_device"},
                                 {"message", "That device isn't listed any more: open the dialog again."}}));
  Json listed;
  ASSERT_TRUE(test::poll_until([&] {
    listed = b.call("GET", "/api/teams/t1/members").body;
    return listed["members"].size() == 1 && listed["members"][0]["devices"].size() == kDevices;
  })) << dump_compact(listed);

  const Json changed{{"error", "key_changed"},
                     {"message", "That device's key changed while this was open: compare its new safety code."}};
  for (const std::string& code : {rk::fingerprint_groups(*rk::decode_base64url(keys[0])), digits(1), std::string()}) {
    auto refused = mark(0, code);
    EXPECT_EQ(refused.status, 409) << code;
    EXPECT_EQ(refused.body, changed) << code;
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  // Twenty marks at once, the first with white space around its code.
  std::vector<test::HostAnswer> answers(kDevices);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kDevices; ++i)
      threads.emplace_back([&, i] { answers[i] = mark(i, i == 0 ? " " + digits(0) + "\n" : digits(i)); });
  }
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_EQ(answers[i].status, 200) << i << dump_compact(answers[i].body);
    EXPECT_EQ(answers[i].body["verified"], true);
  }
  Json saved = Json::parse(test::read_text(file));
  ASSERT_EQ(saved["user-2"]["user-7"].size(), static_cast<std::size_t>(kDevices)) << dump_compact(saved);
  for (int i = 0; i < kDevices; ++i) {
    const Json& m = saved["user-2"]["user-7"]["d" + std::to_string(i)];
    EXPECT_EQ(m, (Json{{"pk", keys[i]}, {"code", digits(i)}, {"name", "Phone"}, {"at", answers[i].body["verifiedAt"]}}));
  }
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Json after = b.call("GET", "/api/teams/t1/members").body["members"][0]["devices"][3];
  EXPECT_EQ(after["verified"], true);
  EXPECT_EQ(after["verifiedAt"], answers[3].body["verifiedAt"]);

  // A mark that is not there: the file is not even rewritten.
  const std::string before = test::read_text(file);
  const auto written_at = std::filesystem::last_write_time(file);
  for (const Json& body : {Json{{"user", "user-7"}, {"device", "d99"}}, Json{{"user", "user-8"}, {"device", "d1"}},
                           Json{{"user", 7}, {"device", "d1"}}}) {
    auto none = b.call_json("DELETE", "/api/vq/verified", body);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, (Json{{"forgotten", false}})) << dump_compact(body);
  }
  EXPECT_EQ(test::read_text(file), before);
  EXPECT_EQ(std::filesystem::last_write_time(file), written_at);
  auto forgot = b.call_json("DELETE", "/api/vq/verified", Json{{"user", "user-7"}, {"device", "d0"}});
  EXPECT_EQ(forgot.body, (Json{{"forgotten", true}}));
  saved = Json::parse(test::read_text(file));
  EXPECT_FALSE(saved["user-2"]["user-7"].contains("d0"));
  EXPECT_EQ(saved["user-2"]["user-7"].size(), static_cast<std::size_t>(kDevices - 1));

  // A file that no longer reads is moved aside, never replaced by the next
  // mark: the marks it held stay where the person can find them.
  const std::string torn = test::read_text(file).substr(0, 40);
  test::write_text(file, torn);
  auto fresh = mark(5, digits(5));
  EXPECT_EQ(fresh.status, 200) << dump_compact(fresh.body);
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(b.data)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("verified-keys.unreadable-") && name.ends_with(".json")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text(aside[0]), torn);
  saved = Json::parse(test::read_text(file));
  EXPECT_EQ(saved["user-2"]["user-7"].size(), 1u) << dump_compact(saved);
  EXPECT_TRUE(saved["user-2"]["user-7"].contains("d5"));

  ASSERT_EQ(b.call("POST", "/api/account/sign-out", "{}").status, 200);
  for (const char* method : {"POST", "DELETE"}) {
    auto out = b.call_json(method, "/api/vq/verified", Json{{"user", "user-7"}, {"device", "d1"}, {"code", digits(1)}});
    EXPECT_EQ(out.status, 401) << method;
    EXPECT_EQ(out.body, (Json{{"error", "signed_out"}, {"message", "Sign in first."}})) << method;
  }
}

// The person's marks in a verified-keys.json that does not read: the
// teammates' list is refused with the read's sentence, where it showed the
// verified device unverified; once the file reads the mark is shown.
TEST(ShareHost, MarksThatDoNotReadAreNamedNotShownUnverified) {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost a, b;
  test::TempDir disk;
  const auto failing = disk / "failing-reads";
  test::write_text(failing, "");
  relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
  relay.set_teams(Json{{"t1", {{"members", Json::array({Json{{"user", "user-1"}}, Json{{"user", "user-2"}}})}}}});
  const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}};
  std::string a_id, a_pub;
  ASSERT_NO_FATAL_FAILURE(start_a(a, env, a_id, a_pub));
  const auto file = b.data / "verified-keys.json";
  test::put_text(file,
                 dump_compact(Json{{"user-2", {{"user-1", {{a_id, {{"pk", a_pub}, {"code", "x"}, {"at", 1234}}}}}}}}));
  b.sign_in_with_token("acct-2", "user-2");
  auto b_env = env;
  b_env.insert({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_READS", failing.string()}});
  b.start(b_env);
  ASSERT_TRUE(test::poll_until([&] { return connected(b); })) << b.host->err();
  auto members = [&] { return b.call("GET", "/api/teams/t1/members"); };
  ASSERT_TRUE(test::poll_until([&] { return members().body["members"][0]["devices"].size() == 1; }));

  test::write_text(failing, "verified-keys.json\n");
  auto refused = members();
  EXPECT_EQ(refused.status, 500) << dump_compact(refused.body);
  EXPECT_EQ(refused.body, (Json{{"error", "not_read"}, {"message", test::not_read_sentence(file, EIO)}}));
  test::write_text(failing, "");
  Json device = members().body["members"][0]["devices"][0];
  EXPECT_EQ(device["verified"], true) << dump_compact(device);
  EXPECT_EQ(device["verifiedAt"], 1234);
}

// Each share that seals a key to a teammate's devices, while the person's
// marks in verified-keys.json do not read: refused with the read's
// sentence and nothing sealed or sent to the relay, where it answered
// success and left the device without the key; once the file reads the
// share goes and the verified device gets its key.
TEST(ShareHost, SharesWhoseMarksDoNotReadAreRefusedAndNothingSent) {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost a, b;
  test::TempDir disk;
  const auto failing = disk / "failing-reads";
  test::write_text(failing, "");
  relay.set_people(Json{{"acct-1", "user-1"}, {"acct-2", "user-2"}});
  relay.set_teams(Json{{"team-a", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                            Json{{"user", "user-2"}, {"name", "Bo"}}})}}}});
  const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}};
  std::string a_id, a_pub;
  ASSERT_NO_FATAL_FAILURE(start_a(a, env, a_id, a_pub));
  const auto file = b.data / "verified-keys.json";
  test::put_text(file, dump_compact(Json{{"user-2", {{"user-1", {{a_id, {{"pk", a_pub}, {"code", "x"}, {"at", 1}}}}}}}}));
  const std::string page = test::page_id(1);
  auto pages = open_pages_store(b.data);
  ASSERT_TRUE(pages.has_value());
  ASSERT_TRUE(put_page(**pages, test::test_page(page, "plan", 1000, "user-2")));
  test::put_test_version(**pages, page, 1, "<h1>Plan</h1>", "<h1>Plan</h1>");
  pages->reset();
  ASSERT_TRUE(test::seed_local_sessions(b.data, 1));
  const std::string session = list_session_records(*b.store()).at(0).id;
  b.sign_in_with_token("acct-2", "user-2");
  team.configure(Json{{"sub", "user-2"}});  // B's ticket, with team-a
  auto b_env = env;
  b_env.insert({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_READS", failing.string()}});
  b.start(b_env);
  ASSERT_TRUE(test::poll_until([&] { return connected(b); })) << b.host->err();
  ASSERT_TRUE(test::poll_until([&] {
    return b.call("GET", "/api/teams/team-a/members").body["members"][0]["devices"].size() == 1;
  }));
  auto added = b.ready_call("POST", "/api/secrets", Json{{"name", "STRIPE_KEY"}, {"value", "sk_live_1"}});
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string secret = added.body["secret"]["id"];
  ASSERT_NE(b.ready_call("GET", "/api/pages/inbox").status, 503);

  // Whether A's device holds the key each share hands out.
  auto secret_sealed = [&] {
    const Json rooms = relay.rooms();
    for (const auto& [id, room] : rooms.items())
      if (room["envelopes"].contains(a_id)) return true;
    return false;
  };
  auto page_sealed = [&] { return relay.page(page)["envelopes"].contains(a_id); };
  auto handover_sealed = [&] {
    for (const Json& offer : relay.handovers())
      for (const Json& key : offer["keys"])
        if (key["device"] == a_id) return true;
    return false;
  };
  struct Road {
    const char* what;
    std::string target;
    Json body;
    int done;  // the status of the share that goes
    std::function<bool()> sealed;
  };
  const std::vector<Road> roads{
      {"secret", "/api/secrets/" + secret + "/share",
       Json{{"team", "team-a"}, {"people", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}}})}}, 200,
       secret_sealed},
      {"page", "/api/pages/" + page + "/share",
       Json{{"people", Json::array({Json{{"user", "user-1"}, {"role", "edit"}}})}, {"everyone", nullptr}}, 200,
       page_sealed},
      {"hand-over", "/api/vq/sessions/" + session + "/handover", Json{{"team", "team-a"}, {"to", "user-1"}}, 201,
       handover_sealed},
  };

  test::write_text(failing, "verified-keys.json\n");
  relay.clear_requests();
  const Json refusal{{"error", "not_read"}, {"message", test::not_read_sentence(file, EIO)}};
  for (const Road& road : roads) {
    auto refused = b.call_json("POST", road.target, road.body);
    EXPECT_EQ(refused.status, 500) << road.what << dump_compact(refused.body);
    EXPECT_EQ(refused.body, refusal) << road.what;
    EXPECT_FALSE(road.sealed()) << road.what;
  }
  // Nothing sent: the sync's own reads (a GET of the secrets' log, made
  // whenever its turn comes) are not shares.
  for (const Json& r : relay.requests()) {
    const std::string path = r["path"];
    if (r["method"] == "GET") continue;
    EXPECT_FALSE(path.ends_with("/share") || path.ends_with("/keys") || path.starts_with("/v1/secrets") ||
                 path.starts_with("/v1/handovers"))
        << dump_compact(r);
  }
  EXPECT_EQ(relay.rooms(), Json::object());
  EXPECT_EQ(relay.pages()["shares"], Json::array());
  EXPECT_EQ(relay.handovers(), Json::array());

  test::write_text(failing, "");
  for (const Road& road : roads) {
    auto shared = b.call_json("POST", road.target, road.body);
    EXPECT_EQ(shared.status, road.done) << road.what << dump_compact(shared.body);
    EXPECT_TRUE(road.sealed()) << road.what;
  }
}

TEST(ShareHost, TeamsComeFromTheCachedAccountWhileTheTeamServiceIsAway) {
  test::VqHost h;
  h.sign_in_with_token("acct-2", "user-2");
  test::put_text(h.data / "teams.json",
                 dump_compact(Json{{"sub", "user-2"},
                                   {"teams", Json::array({Json{{"id", "team-c"}, {"name", "Gamma"}, {"slug", "gamma"}}})}}));
  h.start({{"PELORCAST_RELAY", "http://127.0.0.1:1"}, {"AMBRODYN_SITE", "http://127.0.0.1:1"}});
  auto teams = h.call("GET", "/api/share/teams");
  EXPECT_EQ(teams.status, 200);
  EXPECT_EQ(teams.body, (Json{{"teams", Json::array({Json{{"id", "team-c"}, {"name", "Gamma"}, {"slug", "gamma"}}})}}));
}

}  // namespace
}  // namespace ax
