// The built host's pairing and encrypted channel: the stand-in screen
// reaches it through the stand-in relay, pairs with the person's allow or
// deny on /api/pairing, shakes hands and trades sealed frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "relay/relayed_host.hpp"
#include "remote_kit/crypto.hpp"
#include "support/process_memory.hpp"
#include "support/screen_socket.hpp"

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

// A message past what a channel takes, in pieces or in bytes (88 MB from
// a paired phone), kicks the screen with a sentence that says it was too
// large and names the limits; a frame that does not open keeps its own
// (above).
TEST(RelayChannelHost, AMessagePastTheChannelsLimitsIsToldItIsTooLarge) {
  struct Case {
    const char* name;
    int pieces;
    int piece_bytes;
  } cases[] = {{"4,097 pieces", 4097, 1}, {"88 MB", 448, 196'608}};
  RelayedHost r;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeScreen screen;
    r.pair_and_key(screen, "phone-long" + std::to_string(++n));
    screen.send(Json{}, Json{{"pieces", c.pieces}, {"pieceBytes", c.piece_bytes}});
    ASSERT_TRUE(test::poll_until([&] { return !screen.closed().is_null(); }, std::chrono::seconds(60)));
    EXPECT_EQ(screen.closed()["code"], 4001);
    EXPECT_EQ(screen.closed()["reason"],
              "The message is too large: this computer takes a screen's messages of at most 65 MiB in 4,096 pieces.");
  }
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

// Peers of the relay open 25,000 channels that never shake hands: under
// fresh ids, under none with frames before any handshake, and under a
// paired screen's id with a handshake that stops after "hs1". The
// computer keeps only a few of them at once and closes those within 20 s,
// holding no more memory for them, while a paired screen shakes hands
// again and on a new channel and is answered, the screen whose id they
// claim goes on, and a screen whose pairing request waits for the person
// all along pairs once allowed.
TEST(RelayChannelHost, ChannelsThatNeverShakeHandsAreFewAndClosedInTime) {
  constexpr std::size_t kUnshakenPerId = 4;   // as the README gives them
  constexpr std::size_t kUnshakenUnpaired = 20;
  RelayedHost r;
  test::FakeScreen phone, tablet;
  r.pair_and_key(phone, "phone-real");
  r.pair_and_key(tablet, "tablet-claimed");
  for (test::FakeScreen* s : {&phone, &tablet}) ASSERT_EQ(s->request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  test::FakeScreen newcomer;
  ASSERT_EQ(r.start_pairing(newcomer, "tablet-new")["commitOk"], true);
  const pid_t host = r.h.host->pid();
  const std::size_t idle_mib = test::memory_mib(host, "VmRSS");

  const Json floods[] = {
      Json{{"count", 1000}, {"device", "peer-"}, {"distinct", true}},
      Json{{"count", 1000}, {"frames", 4}, {"frameBytes", 4096}},
      Json{{"count", 500}, {"device", "tablet-claimed"}, {"hs1", true}},
  };
  // Each batch goes once the relay has handed the one before to the
  // computer, as a relay in service carries what the computer takes: the
  // screens' messages wait behind one batch, not behind all that the
  // stand-in could pile up ahead of them on a loaded machine.
  auto relay_queue_empty = [&] {
    for (const Json& h : r.relay.hosts())
      if (h.value("hostId", "") == r.host_id) return h.value("queued", 0) == 0;
    return false;
  };
  std::vector<std::uint32_t> flooded;
  bool carried = true;
  std::thread flood([&] {
    for (int round = 0; round < 10; ++round) {
      for (const Json& f : floods) {
        auto cids = r.relay.open_unshaken(r.host_id, f);
        flooded.insert(flooded.end(), cids.begin(), cids.end());
        carried = carried && test::poll_until(relay_queue_empty);
      }
    }
  });
  // Meanwhile the phone shakes hands again on its channel and on a new one,
  // and both are answered.
  ASSERT_EQ(phone.handshake(r.host_id)["ok"], true);
  EXPECT_EQ(phone.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  const Json then{{"messages", Json::array({Json{{"t", "req"}, {"id", "new"}, {"m", "GET"}, {"p", "/api/host"}}})},
                  {"until", "res"}};
  EXPECT_EQ(phone.open_more_channels(r.relay.url(), r.host_id, "phone-real", 1, then)["keyed"], 1);
  flood.join();
  ASSERT_TRUE(carried) << "the relay could not hand the flood to the computer";
  ASSERT_EQ(flooded.size(), 25'000u);
  // Behind the whole flood, the screens are answered.
  EXPECT_EQ(tablet.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  const Json more = phone.more_channels();
  ASSERT_EQ(more.size(), 1u);
  ASSERT_EQ(more[0]["answers"].size(), 1u) << dump_compact(more);
  EXPECT_EQ(more[0]["answers"][0]["s"], 200);

  // All but a few were closed at once, and the host holds nothing of them.
  std::map<std::uint32_t, std::string> kicked = r.relay.kicks();
  std::vector<std::uint32_t> left;
  for (std::uint32_t cid : flooded)
    if (!kicked.contains(cid)) left.push_back(cid);
  EXPECT_LE(left.size(), kUnshakenPerId + kUnshakenUnpaired);
  EXPECT_LT(test::memory_mib(host, "VmRSS"), idle_mib + 20) << idle_mib << " MiB before the flood";

  // Those are closed once their 20 s have passed, told why, and none of
  // the claimed screen's log entries stays open.
  ASSERT_TRUE(test::poll_until([&] {
    kicked = r.relay.kicks();
    return std::all_of(left.begin(), left.end(), [&](std::uint32_t cid) { return kicked.contains(cid); });
  })) << left.size() << " channels still open";
  for (std::uint32_t cid : left) EXPECT_EQ(kicked[cid], "The handshake timed out.") << cid;
  for (std::uint32_t cid : flooded) {
    EXPECT_TRUE(kicked[cid] == "The handshake timed out." ||
                kicked[cid] == "This screen has too many connections to this computer." ||
                kicked[cid] == "Too many screens are connecting to this computer: try again in a moment.")
        << cid << " " << kicked[cid];
  }
  std::size_t open_entries = 0;
  for (const Json& e : r.h.call("GET", "/api/relay/log?limit=1000").body["entries"])
    if (e.value("kind", "") == "channel" && e.value("disconnectedAt", Json(nullptr)).is_null()) ++open_entries;
  EXPECT_LE(open_entries, 3u);  // the phone's two channels and the tablet's
  for (test::FakeScreen* s : {&phone, &tablet}) {
    EXPECT_EQ(s->request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
    EXPECT_TRUE(s->closed().is_null());
  }
  const Json pairings = r.status()["pairings"];
  ASSERT_EQ(pairings.size(), 1u) << dump_compact(pairings);
  ASSERT_EQ(r.h.call("POST", "/api/pairing/" + pairings[0]["id"].get<std::string>() + "/allow", "{}").status, 200);
  ASSERT_EQ(newcomer.wait("pair-ok")["op"], "pair-ok");
  ASSERT_EQ(newcomer.handshake(r.host_id)["ok"], true);
  EXPECT_EQ(newcomer.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
}

// The relay-devices notices and the removals heard on /ws/vq/events up to
// the removal of `last`: each as its kind, a removal followed by its
// screen's id.
std::vector<std::string> devices_notices_until_removed(test::ScreenSocket& events, const std::string& last) {
  std::vector<std::string> out;
  for (;;) {
    Json m = events.next(std::chrono::seconds(60));
    if (m.is_string()) {
      out.push_back(m.get<std::string>());  // timeout or closed
      return out;
    }
    if (!m.is_object() || m.value("t", "") != "notice") continue;
    const Json& n = m["notice"];
    const std::string kind = n.value("kind", "");
    if (kind == "relay-devices") out.push_back(kind);
    if (kind != "relay-removed") continue;
    const std::string id = n["screen"].value("id", "");
    out.push_back(kind + " " + id);
    if (id == last) return out;
  }
}

// Peers of the relay claim a paired screen's id and shake hands under it
// 1,200 times, more than the screens' log keeps, and never prove the keys
// theirs with a sealed frame: the log keeps its entries, remote.json is
// not written, the status shows the screen as it was, offline, and this
// computer's screens are told nothing. The screen's own connect after
// them is logged, stamps it seen and is announced once.
TEST(RelayChannelHost, HandshakesNeverProvedAreNotLoggedSavedOrAnnounced) {
  RelayedHost r;
  test::ScreenSocket events(r.h.host->port(), r.h.token, "/ws/vq/events");
  test::FakeScreen tablet, first_removed, second_removed;
  const auto log = [&] { return r.h.call("GET", "/api/relay/log?limit=1000").body["entries"]; };
  const auto tablet_device = [&] {
    const Json status = r.status();
    for (const Json& d : status["devices"])
      if (d["id"] == "tablet-claimed") return d;
    return Json();
  };
  const std::filesystem::path state_file = r.h.data / "remote" / "remote.json";
  r.pair_and_key(tablet, "tablet-claimed");
  ASSERT_EQ(tablet.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  tablet.disconnect();
  ASSERT_TRUE(test::poll_until([&] { return !log()[0]["disconnectedAt"].is_null(); })) << dump_compact(log());
  r.pair_and_key(first_removed, "phone-removed-1");
  r.pair_and_key(second_removed, "phone-removed-2");
  ASSERT_EQ(r.h.call("DELETE", "/api/devices/phone-removed-1").status, 200);

  const Json entries = log();
  const Json device = tablet_device();
  ASSERT_EQ(device["online"], false) << dump_compact(device);
  ASSERT_TRUE(device["lastSeen"].is_number()) << dump_compact(device);
  const std::string saved = test::read_text(state_file);
  const auto saved_at = std::filesystem::last_write_time(state_file);
  ASSERT_EQ(r.relay.open_unshaken(r.host_id, Json{{"count", 1200}, {"device", "tablet-claimed"}, {"hs1", true}}).size(),
            1200u);
  // The screen shakes hands behind them on the computer's one relay
  // socket: its "hs2" comes once every "hs1" before it was handled.
  tablet.connect(r.relay.url(), r.host_id, "tablet-claimed");
  ASSERT_EQ(tablet.handshake(r.host_id)["ok"], true);
  EXPECT_EQ(log(), entries);
  EXPECT_EQ(tablet_device(), device);
  EXPECT_EQ(test::read_text(state_file), saved);
  EXPECT_EQ(std::filesystem::last_write_time(state_file), saved_at);

  // Its first sealed frame proves the channel its own.
  ASSERT_EQ(tablet.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  const Json after = log();
  ASSERT_EQ(after.size(), entries.size() + 1) << dump_compact(after);
  EXPECT_EQ(after[0]["kind"], "channel");
  EXPECT_EQ(after[0]["screen"], "tablet-claimed");
  EXPECT_TRUE(after[0]["disconnectedAt"].is_null());
  EXPECT_EQ(Json(after.begin() + 1, after.end()), entries);
  const Json connected = tablet_device();
  EXPECT_EQ(connected["online"], true);
  EXPECT_GE(connected["lastSeen"].get<std::int64_t>(), after[0]["connectedAt"].get<std::int64_t>());
  ASSERT_TRUE(test::poll_until([&] {
    const Json stored = Json::parse(test::read_text(state_file));
    for (const Json& s : stored["screens"])
      if (s["id"] == "tablet-claimed") return s["lastSeen"] == connected["lastSeen"];
    return false;
  }));
  ASSERT_EQ(r.h.call("DELETE", "/api/devices/phone-removed-2").status, 200);
  const std::vector<std::string> heard = devices_notices_until_removed(events, "phone-removed-2");
  auto from = std::find(heard.begin(), heard.end(), "relay-removed phone-removed-1");
  ASSERT_NE(from, heard.end()) << testing::PrintToString(heard);
  // The first removal's own notice, then the connect's.
  EXPECT_EQ(std::vector<std::string>(from + 1, heard.end()),
            (std::vector<std::string>{"relay-devices", "relay-devices", "relay-removed phone-removed-2"}));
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
