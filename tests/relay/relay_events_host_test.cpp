// What the person's screens on this computer hear of paired and removed
// screens: each paired screen announced once, with its signing key when it
// gave one within 10 seconds, and a removal after it; the person's notices
// of a screen paired, renamed and removed.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "relay/relayed_host.hpp"
#include "server/raw_http.hpp"
#include "support/screen_socket.hpp"

namespace ax {
namespace {

using test::FakeScreen;
using test::RelayedHost;
using Clock = std::chrono::steady_clock;

struct Heard {
  Json notice;
  Clock::time_point at;
};

bool relay_kind(const std::string& kind) { return kind == "relay-paired" || kind == "relay-removed"; }

// The notices of the kinds `wanted` takes (the relay's own by default)
// heard on /ws/vq/events until `until`, or until `count` of them came.
std::vector<Heard> listen(test::ScreenSocket& events, Clock::time_point until,
                          const std::function<bool(const std::string&)>& wanted = relay_kind,
                          std::size_t count = SIZE_MAX) {
  std::vector<Heard> out;
  // One read at a time with what is left (a read given up ends the socket).
  while (out.size() < count && Clock::now() < until) {
    auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now());
    Json m = events.next(left);
    if (m.is_string()) break;  // timeout or closed
    if (!m.is_object() || m.value("t", "") != "notice") continue;
    const Json& n = m["notice"];
    if (wanted(n.value("kind", ""))) out.push_back({n, Clock::now()});
  }
  return out;
}

// A screen paired first and never keyed is announced at the end of its
// 10 s wait; one paired after it that gives its key is announced before
// it, so at its key and not at the end of a wait of its own. Each once.
TEST(RelayEventsHost, APairedScreenIsAnnouncedOnceWithItsKeyOrAfterTenSeconds) {
  RelayedHost r;
  test::ScreenSocket events(r.h.host->port(), r.h.token, "/ws/vq/events");
  FakeScreen keyed, silent;
  auto silent_asked = Clock::now();  // before its allow
  r.pair_and_key(silent, "phone-silent");
  r.pair_and_key(keyed, "phone-keyed");
  const auto keyed_at = Clock::now();
  ASSERT_EQ(keyed.request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", {{"signPub", keyed.sign_pub()}}}})["s"], 200);
  auto heard = listen(events, Clock::now() + std::chrono::seconds(120), relay_kind, 2);
  Json all = Json::array();
  for (const auto& h : heard) all.push_back(h.notice);
  ASSERT_EQ(heard.size(), 2u) << dump_compact(all);
  EXPECT_EQ(heard[0].notice["screen"]["id"], "phone-keyed") << dump_compact(all);
  EXPECT_EQ(heard[0].notice["screen"]["signingKey"], keyed.sign_pub());
  EXPECT_EQ(heard[1].notice["screen"]["id"], "phone-silent");
  EXPECT_EQ(heard[1].notice["screen"]["signing"], false);
  EXPECT_GE(heard[1].at - silent_asked, std::chrono::seconds(10));
  // Room for a wrong second notice of the keyed screen, at the end of the
  // 10 s it no longer waits.
  auto more = listen(events, keyed_at + std::chrono::seconds(13));
  EXPECT_TRUE(more.empty()) << dump_compact(more[0].notice);
}

// A screen removed within its wait is announced paired, then removed, at
// the removal: before a screen paired ahead of it is announced at the end
// of its own 10 s wait.
TEST(RelayEventsHost, AScreenRemovedWhileItWaitsIsAnnouncedPairedThenRemoved) {
  RelayedHost r;
  test::ScreenSocket events(r.h.host->port(), r.h.token, "/ws/vq/events");
  FakeScreen ahead, screen;
  r.pair_and_key(ahead, "phone-ahead");
  r.pair_and_key(screen, "phone-brief");
  ASSERT_EQ(r.h.call("DELETE", "/api/devices/phone-brief").status, 200);
  auto heard = listen(events, Clock::now() + std::chrono::seconds(120), relay_kind, 3);
  Json all = Json::array();
  for (const auto& h : heard) all.push_back(h.notice);
  ASSERT_EQ(heard.size(), 3u) << dump_compact(all);
  EXPECT_EQ(heard[0].notice["kind"], "relay-paired");
  EXPECT_EQ(heard[0].notice["screen"]["id"], "phone-brief") << dump_compact(all);
  EXPECT_EQ(heard[1].notice["kind"], "relay-removed");
  EXPECT_EQ(heard[1].notice["screen"]["id"], "phone-brief");
  EXPECT_EQ(heard[1].notice["by"], nullptr);
  EXPECT_EQ(heard[2].notice["kind"], "relay-paired");
  EXPECT_EQ(heard[2].notice["screen"]["id"], "phone-ahead");
}

// The screen notices ("screen-...") heard until `count` came or a minute
// passed.
std::vector<Json> screen_notices(test::ScreenSocket& events, std::size_t count) {
  auto screen_kind = [](const std::string& kind) { return kind.starts_with("screen-"); };
  std::vector<Json> out;
  for (Heard& h : listen(events, Clock::now() + std::chrono::seconds(60), screen_kind, count))
    out.push_back(std::move(h.notice));
  return out;
}

TEST(RelayEventsHost, ThePersonHearsOfAScreenPairedRenamedAndRemoved) {
  RelayedHost r;
  test::ScreenSocket events(r.h.host->port(), r.h.token, "/ws/vq/events");
  FakeScreen phone, tablet;
  r.pair_and_key(phone, "phone-a");
  std::string paired_name;
  const Json status = r.status();
  for (const Json& d : status["devices"])
    if (d["id"] == "phone-a") paired_name = d["name"].get<std::string>();
  ASSERT_FALSE(paired_name.empty()) << dump_compact(status);
  // Its first name, before its signing key; then its key and a second name.
  auto rename = [&](Json body) { return phone.request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", body}})["s"]; };
  ASSERT_EQ(rename(Json{{"name", "Pat's phone"}}), 200);
  ASSERT_EQ(rename(Json{{"signPub", phone.sign_pub()}}), 200);
  auto heard = screen_notices(events, 2);
  ASSERT_EQ(heard.size(), 2u) << dump_compact(Json(heard));
  const Json& first = heard[0];
  EXPECT_EQ(first["kind"], "screen-named") << dump_compact(Json(heard));
  const std::string at = std::to_string(first["at"].get<std::int64_t>());
  EXPECT_EQ(dump_compact(first), R"({"id":"screen-named-phone-a-)" + at +
                                     R"(","kind":"screen-named","screenId":"phone-a","name":"Pat's phone",)"
                                     R"("previous":")" + paired_name + R"(","first":true,"title":"","body":"",)"
                                     R"("sessionId":"","sessionTitle":"","machineId":"","at":)" + at + "}");
  EXPECT_EQ(heard[1]["kind"], "screen-paired");
  EXPECT_EQ(heard[1]["name"], "Pat's phone");
  EXPECT_EQ(heard[1]["title"], "Pat's phone was paired with this computer");

  // A second name once it has its key, then it removes itself.
  ASSERT_EQ(rename(Json{{"name", "Pat's iPhone"}}), 200);
  ASSERT_EQ(phone.request(Json{{"m", "DELETE"}, {"p", "/_remote/screens/phone-a"}})["s"], 200);
  heard = screen_notices(events, 2);
  ASSERT_EQ(heard.size(), 2u) << dump_compact(Json(heard));
  EXPECT_EQ(heard[0]["kind"], "screen-named");
  EXPECT_EQ(heard[0]["previous"], "Pat's phone");
  EXPECT_EQ(heard[0]["first"], false);
  EXPECT_EQ(heard[1]["kind"], "screen-removed");
  EXPECT_EQ(heard[1]["title"], "Pat's iPhone was removed from this computer");
  EXPECT_EQ(heard[1]["body"], "It removed itself; it can't reach this computer any more.");

  // Removed from this computer: nobody named.
  r.pair_and_key(tablet, "tablet-b");
  ASSERT_EQ(r.h.call("DELETE", "/api/devices/tablet-b").status, 200);
  heard = screen_notices(events, 2);
  ASSERT_EQ(heard.size(), 2u) << dump_compact(Json(heard));
  EXPECT_EQ(heard[0]["kind"], "screen-paired");
  EXPECT_EQ(heard[1]["kind"], "screen-removed");
  EXPECT_EQ(heard[1]["screenId"], "tablet-b");
  EXPECT_EQ(heard[1]["body"], "It can't reach this computer any more.");
}
// Stops taken while a screen floods its socket with pings and another
// with messages, a paired screen renames itself without pause and the
// relay connection drops and comes back: each stop ends the host with
// status 0, never a crash.
TEST(RelayEventsHost, StopsWhileSocketsFloodAndRelayEventsFlowEndCleanly) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RelayedHost r;
    FakeScreen phone;
    r.pair_and_key(phone, "phone-stop");
    std::atomic<bool> stopping{false};
    std::vector<std::thread> flows;
    // Each flow ends when told, or at its first failure once the host has
    // gone.
    auto flow = [&](std::function<void()> step) {
      flows.emplace_back([&stopping, step = std::move(step)] {
        try {
          while (!stopping) step();
        } catch (const std::exception&) {
        }
      });
    };
    int renames = 0;
    flow([&] {
      ++renames;
      phone.send(Json{{"t", "req"}, {"id", "n" + std::to_string(renames)}, {"m", "PUT"}, {"p", "/_remote/screen"},
                      {"b", {{"name", "Phone " + std::to_string(renames)}}}});
    });
    flow([&] {
      r.relay.host_close(r.host_id, 1012, "again");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    flows.emplace_back([&] {
      // Pings without end, never reading the pongs, until the host closes
      // the socket or stops.
      try {
        test::RawConnection pinging(r.h.host->port(), 4096);
        pinging.send("GET /ws/vq/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + r.h.token +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        if (!pinging.read_answer(true)) return;
        const std::string pings = test::ping_frames(200);
        while (!stopping && pinging.send_some(pings, 100)) {
        }
      } catch (const std::exception&) {
      }
    });
    flows.emplace_back([&] {
      try {
        test::ScreenSocket talking(r.h.host->port(), r.h.token, "/ws/vq/events?window=main");
        while (!stopping) talking.send(R"({"t":"window","space":"abc","spaces":[["a"]]})");
      } catch (const std::exception&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 250 * round));
    r.h.host->signal(SIGTERM);
    auto code = r.h.host->wait_exit(std::chrono::seconds(60));
    stopping = true;
    for (auto& t : flows) t.join();
    EXPECT_EQ(code, 0) << r.h.host->err();
  }
}

}  // namespace
}  // namespace ax
