// The built host's remote access: remote/remote.json at the first start,
// the relay connection while remote access is on and somebody is signed
// in, against the stand-in relay and team service.
#include <gtest/gtest.h>

#include <thread>

#include "remote_kit/crypto.hpp"

#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

// A screen's public key as trust.json keeps it.
std::string some_screen_key() { return remote_kit::encode_base64url(remote_kit::generate_key_pair().pub); }

// With no account.json there is nobody to connect for, so the status must keep the setting apart
// from the link: enabled is true while signedIn and connected are false, and the relay has seen no
// host.
TEST(RemoteAccessHost, NobodySignedInLeavesRemoteAccessOnButUnconnected) {
  test::FakeRelay relay;
  test::VqHost h;
  h.start({{"PELORCAST_RELAY", relay.url()}});
  auto status = h.call("GET", "/api/relay");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["enabled"], true);
  EXPECT_EQ(status.body["signedIn"], false);
  EXPECT_EQ(status.body["connected"], false);
  EXPECT_TRUE(relay.hosts().empty());
}

TEST(RemoteAccessHost, FirstStartBuildsRemoteJsonFromTheOlderFiles) {
  test::VqHost h;
  // The older files have to be in place before start(), because the state is built from them only
  // when no remote.json exists yet.
  test::put_text(h.data / "relay.json", R"({"enabled":false,"owner":"x"})");
  // Of the three clients only phone-1 can become a screen: phone-2 has no pairedAt, and the pub of
  // phone-3 is not accepted as a key.
  const Json trust = {{"clients",
                       {{"phone-1", {{"name", "Phone"}, {"platform", "ios"}, {"pub", some_screen_key()},
                                     {"pairedAt", "2026-05-01T10:00:00Z"}}},
                        {"phone-2", {{"name", "No date"}, {"platform", "ios"}, {"pub", some_screen_key()}}},
                        {"phone-3", {{"name", "Bad key"}, {"platform", "ios"}, {"pub", "AAAA"},
                                     {"pairedAt", "2026-05-01T10:00:00Z"}}}}}};
  test::put_text(h.data / "trust.json", dump_compact(trust));
  h.start();
  auto file = h.data / "remote" / "remote.json";
  // The state file may appear after start() has returned, so its existence is polled before its
  // mode and content are read.
  ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(file); }));
  EXPECT_EQ(test::file_mode(file), 0600u);
  Json saved = Json::parse(test::read_text(file));
  EXPECT_EQ(saved["version"], 1);
  Json device = Json::parse(test::read_text(h.data / "device.json"));
  // The entry is compared as a whole, so any member beside pub and in, such as a private half,
  // would fail here. The key itself stays in device.json.
  EXPECT_EQ(saved["key"], (Json{{"pub", device["pub"]}, {"in", "device.json"}})) << dump_compact(device);
  // The sense is turned round on the way: enabled false in relay.json becomes disabled true here.
  EXPECT_EQ(saved["disabled"], true);
  EXPECT_EQ(saved["registration"]["owner"], "x");
  ASSERT_EQ(saved["screens"].size(), 1u);
  EXPECT_EQ(saved["screens"][0]["id"], "phone-1");
  // Being switched off by the setting is not a failed load, so the message that reports a failed
  // load must not appear.
  EXPECT_EQ(h.host->err().find("remote access is off"), std::string::npos) << h.host->err();
}

TEST(RemoteAccessHost, StateThatDoesNotLoadTurnsRemoteAccessOffAndLocalScreensAreServed) {
  test::VqHost h;
  // This file has a version but no key, which the store refuses to load.
  test::put_text(h.data / "remote" / "remote.json", R"({"version":1})");
  h.start();
  ASSERT_TRUE(test::poll_until([&] { return h.host->err().find("Pelorcast: remote access is off — ") != std::string::npos; }))
      << h.host->err();
  // Asked only after the message was seen, so the answer shows that the host goes on serving local
  // screens once remote access has been turned off.
  EXPECT_EQ(h.call("GET", "/api/host").status, 200);
}

TEST(RemoteAccessHost, PlainHttpRelayOffThisComputerIsWarnedAboutOnce) {
  struct Case {
    std::string relay;
    bool warned;
  } cases[] = {{"http://relay.example.test", true}, {"https://relay.example.test", false}};
  for (const auto& c : cases) {
    test::VqHost h;
    h.start({{"PELORCAST_RELAY", c.relay}});
    // The state file and an answered call show that the host has come through its start-up.
    // Without this wait, the missing warning in the https case could merely mean that the output
    // was read too early.
    ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(h.data / "remote" / "remote.json"); }));
    EXPECT_EQ(h.call("GET", "/api/host").status, 200);
    const std::string& err = h.host->err();
    auto first = err.find("tickets of the signed-in person travel in clear");
    EXPECT_EQ(first != std::string::npos, c.warned) << err;
    if (c.warned) {
      // The search resumes one character past the first hit, so any hit now would be a second
      // warning.
      EXPECT_EQ(err.find("tickets of the signed-in person travel in clear", first + 1), std::string::npos);
    }
  }
}

// A host with an account, together with the relay and team service it talks to. Members are
// destroyed in reverse order, so the host goes first, while both services are still there to
// answer it.
struct SignedInHost {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost h;

  // Writes the account before the host starts, so the host finds somebody signed in from the
  // beginning. A test that needs other files in h.data writes them before calling this.
  void start() {
    test::put_text(h.data / "account.json",
                   dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
    h.start({{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}});
  }
  // Counts requests, not hosts: a host that registered twice would show up as two entries here
  // even if the relay listed it once.
  std::vector<Json> registrations() {
    std::vector<Json> out;
    for (const Json& r : relay.requests()) {
      if (r["path"] == "/v1/remote/hosts") out.push_back(r);
    }
    return out;
  }
};

TEST(RemoteAccessHost, SignedInAtStartRegistersConnectsAndSignOutStops) {
  SignedInHost s;
  s.start();
  ASSERT_TRUE(test::poll_until([&] { return !s.relay.events_of("host-open").empty(); })) << s.h.host->err();
  auto regs = s.registrations();
  // Registration comes before the connection, so by the time host-open is seen there must have
  // been exactly one request.
  ASSERT_EQ(regs.size(), 1u);
  Json registered = s.relay.hosts()[0];
  EXPECT_EQ(registered["owner"], "user-1");
  Json device = Json::parse(test::read_text(s.h.data / "device.json"));
  EXPECT_EQ(registered["pk"], device["pub"]);
  Json saved = Json::parse(test::read_text(s.h.data / "remote" / "remote.json"));
  // The id the relay lists for the host has to be the one kept in remote.json, together with the
  // account it was registered for.
  EXPECT_EQ(saved["registration"]["hostId"], registered["hostId"]);
  EXPECT_EQ(saved["registration"]["owner"], "user-1");

  auto out = s.h.call("POST", "/api/account/sign-out", "{}");
  ASSERT_EQ(out.status, 200);
  ASSERT_TRUE(test::poll_until([&] { return !s.relay.events_of("host-close").empty(); }));
  auto closed = s.relay.events_of("host-close")[0];
  // 1000 is the WebSocket code for a normal closure, so signing out ends the connection in an
  // orderly way and does not just drop it.
  EXPECT_EQ(closed["code"], 1000);
  EXPECT_EQ(closed["reason"], "stopping");
  // Still the one opening from the start: the host has not connected again after the sign-out.
  EXPECT_EQ(s.relay.events_of("host-open").size(), 1u);
}

TEST(RemoteAccessHost, SignedInWhileRemoteAccessIsOffStartsNothing) {
  SignedInHost s;
  // Has to come before start(), which launches the host that builds its state from this file.
  test::put_text(s.h.data / "relay.json", R"({"enabled":false})");
  s.start();
  // The start-up resume has run once the state file is written and the
  // host answers; give a connection that should not come some time.
  ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(s.h.data / "remote" / "remote.json"); }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(s.registrations().empty());
  // An upgrade is looked for, not host-open, so that an attempt which never became an open
  // connection would count too.
  EXPECT_TRUE(s.relay.events_of("upgrade").empty());
}

}  // namespace
}  // namespace ax
