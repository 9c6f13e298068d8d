// The built host's pairing and encrypted channel: the stand-in screen
// reaches it through the stand-in relay, pairs with the person's allow or
// deny on /api/pairing, shakes hands and trades sealed frames.
#include <gtest/gtest.h>

#include "relay/relayed_host.hpp"
#include "remote_kit/crypto.hpp"

namespace ax {
namespace {

using test::RelayedHost;

TEST(RelayChannelHost, AllowedPairingShowsTheScreensCodeAndRecordsTheScreen) {
  RelayedHost r;
  test::FakeScreen screen;
  Json paired = r.start_pairing(screen, "phone-abc", Json{{"name", "  Pat's phone "}, {"platform", "ios"}});
  ASSERT_TRUE(paired.value("commitOk", false)) << dump_compact(paired);
  Json st = r.status();
  ASSERT_EQ(st["pairings"].size(), 1u) << dump_compact(st);
  const Json& p = st["pairings"][0];
  EXPECT_EQ(p["code"], paired["code"]);
  EXPECT_EQ(p["screenId"], "phone-abc");
  EXPECT_EQ(p["name"], "Pat's phone");
  auto key = remote_kit::decode_base64url(screen.key());
  ASSERT_TRUE(key);
  EXPECT_EQ(p["fingerprint"], remote_kit::fingerprint_groups(*key));
  EXPECT_EQ(p["fingerprintDigits"], remote_kit::fingerprint_digits(*key));
  EXPECT_EQ(paired["hostPub"], Json::parse(test::read_text(r.h.data / "device.json"))["pub"]);

  auto allowed = r.h.call("POST", "/api/pairing/" + p["id"].get<std::string>() + "/allow", "{}");
  ASSERT_EQ(allowed.status, 200);
  EXPECT_TRUE(allowed.body["pairings"].empty());
  EXPECT_EQ(screen.wait("pair-ok")["op"], "pair-ok");
  Json saved = Json::parse(test::read_text(r.h.data / "remote" / "remote.json"));
  ASSERT_EQ(saved["screens"].size(), 1u);
  EXPECT_EQ(saved["screens"][0]["id"], "phone-abc");
  EXPECT_EQ(saved["screens"][0]["pub"], screen.key());
  // The same request again is gone.
  auto again = r.h.call("POST", "/api/pairing/" + p["id"].get<std::string>() + "/allow", "{}");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "no_pairing");
}

TEST(RelayChannelHost, RefusedPairingsTellTheScreenWhy) {
  RelayedHost r;
  {
    test::FakeScreen screen;
    r.start_pairing(screen, "phone-deny");
    Json st = r.status();
    ASSERT_EQ(st["pairings"].size(), 1u);
    ASSERT_EQ(r.h.call("POST", "/api/pairing/" + st["pairings"][0]["id"].get<std::string>() + "/deny", "{}").status, 200);
    EXPECT_EQ(screen.wait("pair-denied")["reason"], "Not allowed on the computer.");
  }
  std::size_t log_before = r.h.call("GET", "/api/relay/log").body["entries"].size();
  {
    test::FakeScreen screen;
    Json bad = r.start_pairing(screen, "phone-bad-key", Json{{"badKey", true}});
    EXPECT_EQ(bad["denied"], "Bad device key.");
    EXPECT_EQ(r.h.call("GET", "/api/relay/log").body["entries"].size(), log_before);
  }
  {
    test::FakeScreen screen;
    Json bad = r.start_pairing(screen, "phone-bad-nonce", Json{{"badNonce", true}});
    EXPECT_EQ(bad["denied"], "Bad pairing message.");
    EXPECT_TRUE(r.status()["pairings"].empty());
  }
  auto unknown = r.h.call("POST", "/api/pairing/abcdefgh/allow", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["message"], "That request is gone (it was cancelled or timed out).");
}

TEST(RelayChannelHost, KeyedChannelAnswersPingThenGreetsAndKicksABadFrame) {
  struct Case {
    std::string name;
    Json extra;  // how the second frame goes wrong
  } cases[] = {{"repeated counter", Json{{"counter", 0}}},
               {"skipped counter", Json{{"counter", 2}}},
               {"23-byte frame", Json{{"raw", 23}}}};
  RelayedHost r;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeScreen screen;
    r.pair_and_key(screen, "phone-" + std::to_string(++n) + "x");
    screen.send(Json{{"t", "ping"}});
    ASSERT_TRUE(test::poll_until([&] { return screen.channel_messages().size() >= 2; })) << dump_compact(screen.events());
    auto got = screen.channel_messages();
    EXPECT_EQ(got[0], (Json{{"t", "pong"}}));
    EXPECT_EQ(got[1]["t"], "host");
    EXPECT_EQ(got[1]["platform"], "linux");
    EXPECT_EQ(got[1]["name"], r.status()["hostName"]);
    screen.send(Json{{"t", "ping"}}, c.extra);
    ASSERT_TRUE(test::poll_until([&] { return !screen.closed().is_null(); }));
    EXPECT_EQ(screen.closed()["reason"], "A frame failed to decrypt.");
    EXPECT_EQ(screen.channel_messages().size(), 2u);
  }
}

TEST(RelayChannelHost, SecondHandshakeStartsTheCountersAgainAndGreetsAgain) {
  RelayedHost r;
  test::FakeScreen screen;
  r.pair_and_key(screen, "phone-twice");
  screen.send(Json{{"t", "ping"}});
  screen.send(Json{{"t", "ping"}});
  ASSERT_TRUE(test::poll_until([&] { return screen.channel_messages().size() >= 3; }));
  ASSERT_EQ(screen.handshake(r.host_id)["ok"], true);
  screen.send(Json{{"t", "ping"}});
  ASSERT_TRUE(test::poll_until([&] { return screen.channel_messages().size() >= 5; })) << dump_compact(screen.events());
  auto got = screen.channel_messages();
  EXPECT_EQ(got[3], (Json{{"t", "pong"}}));
  EXPECT_EQ(got[4]["t"], "host");
  EXPECT_TRUE(screen.closed().is_null());
  // The screen is online while its channel is keyed.
  Json devices = r.status()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["online"], true);
}

TEST(RelayChannelHost, AMessageOfMoreThan4096PiecesKicksTheScreen) {
  RelayedHost r;
  test::FakeScreen screen;
  r.pair_and_key(screen, "phone-long");
  screen.send(Json{}, Json{{"pieces", 4097}});
  ASSERT_TRUE(test::poll_until([&] { return !screen.closed().is_null(); }, std::chrono::seconds(60)));
  EXPECT_EQ(screen.closed()["reason"], "A frame failed to decrypt.");
}

TEST(RelayChannelHost, RemovedScreenIsToldRevokedAndItsNextHandshakeUnpaired) {
  RelayedHost r;
  test::FakeScreen screen;
  r.pair_and_key(screen, "phone-gone");
  screen.send(Json{{"t", "ping"}});
  ASSERT_TRUE(test::poll_until([&] { return screen.channel_messages().size() >= 2; }));
  auto removed = r.h.call("DELETE", "/api/devices/phone-gone");
  ASSERT_EQ(removed.status, 200);
  EXPECT_TRUE(removed.body["devices"].empty());
  ASSERT_TRUE(test::poll_until([&] { return screen.channel_messages().size() >= 3; }));
  EXPECT_EQ(screen.channel_messages()[2], (Json{{"t", "revoked"}, {"by", "computer"}}));
  EXPECT_EQ(r.h.call("DELETE", "/api/devices/phone-gone").status, 404);

  test::FakeScreen again;
  again.connect(r.relay.url(), r.host_id, "phone-gone");
  EXPECT_EQ(again.handshake(r.host_id)["op"], "unpaired");
}

TEST(RelayChannelHost, TurningRemoteAccessOffDisconnects) {
  RelayedHost r;
  auto off = r.h.call("PUT", "/api/relay", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body["enabled"], false);
  EXPECT_EQ(off.body["connected"], false);
  EXPECT_EQ(off.body["signedIn"], true);
}

}  // namespace
}  // namespace ax
