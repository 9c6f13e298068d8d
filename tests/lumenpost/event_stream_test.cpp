// A space's event stream against the stand-in event service, with the real
// connectors registry giving the tokens: the handshake, "hold", receipts
// and intake of deliveries, control messages, close codes, the back-off,
// pings and fresh tokens, and a delivery that comes while the host stops.
#include <set>

#include <gtest/gtest.h>

#include "common/version.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/product_connect.hpp"
#include "lumenpost/event_stream.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost_rig.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::poll_until;

constexpr const char* kSession = "s-here";

Json delivery(const std::string& id, const std::string& sub, const std::string& session = kSession) {
  return Json{{"type", "delivery"}, {"id", id}, {"subscription", sub}, {"session", {{"id", session}}},
              {"lines", "CI finished on main."}};
}

class EventStream : public ::testing::Test {
 protected:
  void SetUp() override {
    store = rig.with_sessions();
    create_session_record(*store, Json{{"id", kSession}, {"title", "Here"}});
    create_session_record(*store, Json{{"id", "s-team"}, {"title", "Team"}, {"space", {{"id", "t-1"}, {"name", "T"}}}});
    rig.connect_personal();
  }
  void write_file(const Json& file) { test::write_text(rig.data / "lumenpost.json", dump_compact(file)); }
  void start() {
    state = rig.open_state();
    rig.io.run(ensure_space_link(state, "personal"));
  }
  std::vector<Json> frames(std::string_view type = {}) {
    std::vector<Json> out;
    for (Json& f : rig.events.frames(type)) out.push_back(std::move(f["frame"]));
    return out;
  }
  bool got_frame(const Json& frame) {
    for (const Json& f : frames())
      if (f == frame) return true;
    return false;
  }
  Json status() { return space_status(*state, "personal"); }
  Json saved() { return Json::parse(test::read_text(rig.data / "lumenpost.json")); }
  std::string token_now() {
    auto outcome = rig.io.run(product_access_token(*rig.connectors, "personal", std::string(kLumenpostService)));
    return std::get<ConnectorToken>(outcome).access_token;
  }

  test::ScopedEnv hostname{"PELORCAST_HOSTNAME", "studio-test"};
  test::ScopedEnv ping{"VQ_EVENTS_PING_S", "1"};
  test::LumenpostRig rig;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<EventLinkState> state;
};

TEST_F(EventStream, HoldsItsRecordsTakesDeliveriesOnceAndAcksThem) {
  write_file(Json::parse(
      R"({"subs":{"w1":{"id":"w1","space":"personal","session":"s-here","kind":"wait","state":"armed"},)"
      R"("B1":{"id":"B1","space":"personal","session":"s-here","kind":"subscribe","wakesTotal":1},)"
      R"("a1":{"id":"a1","space":"personal","session":"s-here","kind":"subscribe"},)"
      R"("x1":{"id":"x1","space":"personal","session":"s-here","kind":"subscribe","elsewhere":true},)"
      R"("gone-sub":{"id":"gone-sub","space":"personal","session":"s-gone","kind":"subscribe"},)"
      R"("r1":{"id":"r1","space":"personal","session":"s-here","kind":"subscribe"},)"
      R"("t1":{"id":"t1","space":"t-1","session":"s-team","kind":"subscribe"}},)"
      R"("outbox":{"d0":{"space":"personal","sub":"a1","outcome":"delivered","reason":null,"session":""}}})"));
  rig.events.stream_mode(Json{{"refused", {"r1"}}});
  start();
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; })) << status();
  const auto handshakes = rig.events.streams();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0]["headers"]["authorization"], "Bearer " + token_now());
  // "hold" first, in byte order, without the record another computer holds.
  ASSERT_TRUE(poll_until([&] { return frames("ack").size() == 1; }));
  const auto all = frames();
  EXPECT_EQ(dump_compact(all[0]), R"({"type":"hold","subscriptions":["B1","a1","gone-sub","r1","w1"],)"
                                  R"("client":{"name":"pelorcast","version":")" +
                                      std::string(kVersion) + R"(","computer":"studio-test"}})");
  // "ready" refused r1 and flushed the outbox.
  EXPECT_EQ(dump_compact(all[1]), R"({"type":"ack","id":"d0","subscription":"a1","outcome":"delivered",)"
                                  R"("by":"pelorcast","reason":null,"session":null})");
  EXPECT_TRUE(poll_until([&] { return !saved()["subs"].contains("r1") && saved()["outbox"].empty(); }));

  // A wait's delivery: received, the wait answered, the session's pending.
  rig.events.deliver(delivery("d1", "w1"));
  ASSERT_TRUE(poll_until([&] { return got_frame(Json{{"type", "ack"}, {"id", "d1"}}); }));
  // The same id again, as a binary frame: acked again, queued once.
  rig.events.push(Json::array({Json{{"binary", dump_compact(delivery("d1", "w1"))}}}));
  rig.events.push(Json::array({Json{{"text", "not json {"}}, Json{{"json", {{"type", "unknown"}}}}}));
  rig.events.push_json(delivery("d2", "B1"));
  ASSERT_TRUE(poll_until([&] { return got_frame(Json{{"type", "ack"}, {"id", "d2"}}); }));
  EXPECT_EQ(frames("ack").size(), 4u);  // d0's outcome, d1 twice, d2
  {
    auto lock = state->lock_tables();
    const auto& t = state->tables();
    ASSERT_EQ(t.pending.at(kSession).size(), 2u);
    EXPECT_EQ(t.pending.at(kSession)[0]["id"], "d1");
    EXPECT_EQ(t.pending.at(kSession)[0]["space"], "personal");
    EXPECT_EQ(t.pending.at(kSession)[1]["id"], "d2");
    EXPECT_FALSE(t.subs.contains("w1"));
    EXPECT_EQ(t.subs.at("B1")["wakesTotal"], 2);
    EXPECT_GT(t.batch_timing.at(kSession).first_at, 0);
  }
  EXPECT_EQ(saved()["seen"], Json::array({"d1", "d2"}));

  // A delivery for a session that is not here: failed, its subscription
  // deleted at the service, then "hold" without it. One for a session of
  // another space is treated the same; a note is only acknowledged.
  const std::size_t holds = frames("hold").size();
  rig.events.push_json(delivery("d3", "gone-sub", "s-gone"));
  ASSERT_TRUE(poll_until([&] { return frames("hold").size() == holds + 1; }));
  EXPECT_TRUE(got_frame(Json{{"type", "ack"}, {"id", "d3"}}));
  EXPECT_TRUE(got_frame(Json::parse(R"({"type":"ack","id":"d3","subscription":"gone-sub","outcome":"failed",)"
                                    R"("by":"pelorcast","reason":"The session isn't on this computer any more.",)"
                                    R"("session":"s-gone"})")));
  EXPECT_EQ(rig.events.requests("/v1/personal/subscriptions/gone-sub").size(), 1u);
  EXPECT_EQ(rig.events.requests("/v1/personal/subscriptions/gone-sub")[0]["method"], "DELETE");
  EXPECT_EQ(frames("hold").back()["subscriptions"], Json::array({"B1", "a1"}));
  Json note = delivery("d4", "t1", "s-team");
  note["kind"] = "note";
  note["reason"] = "ended";
  rig.events.push_json(note);
  ASSERT_TRUE(poll_until([&] { return got_frame(Json{{"type", "ack"}, {"id", "d4"}}); }));
  EXPECT_TRUE(saved()["subs"].contains("t1"));
  EXPECT_EQ(frames("hold").size(), holds + 1);
}

TEST_F(EventStream, ControlMessagesCloseCodesAndTheBackOff) {
  write_file(Json::parse(R"({"subs":{"a1":{"id":"a1","space":"personal","session":"s-here","kind":"subscribe",)"
                         R"("state":"armed","limits":{"perHour":3}},)"
                         R"("a2":{"id":"a2","space":"personal","session":"s-here","kind":"subscribe"}}})"));
  start();
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; }));
  rig.events.push_json(Json{{"type", "paused"}, {"reason", "space"}});
  ASSERT_TRUE(poll_until([&] { return status()["paused"].is_object(); }));
  EXPECT_EQ(status()["paused"], Json::parse(R"({"by":null,"at":null})"));
  rig.events.push_json(Json{{"type", "resumed"}});
  ASSERT_TRUE(poll_until([&] { return status()["paused"].is_null(); }));
  EXPECT_EQ(status()["state"], "connected");
  rig.events.push_json(Json{{"type", "paused"}, {"reason", "loop_day"}, {"subscription", "a1"}});
  ASSERT_TRUE(poll_until([&] { return saved()["subs"]["a1"]["state"] == "paused"; }));
  EXPECT_EQ(saved()["subs"]["a1"]["pausedReason"], "loop_day");
  rig.events.push_json(Json{{"type", "released"}, {"subscriptions", {"a2", "nobody"}}});
  ASSERT_TRUE(poll_until([&] { return saved()["subs"]["a2"]["elsewhere"] == true; }));

  // A ping a second, "auth" only once the token changed.
  ASSERT_TRUE(poll_until([&] { return frames("ping").size() >= 2; }));
  EXPECT_TRUE(frames("auth").empty());
  rig.events.push_json(Json{{"type", "expired"}});
  ASSERT_TRUE(poll_until([&] { return frames("auth").size() == 1; }));
  EXPECT_EQ(frames("auth")[0]["token"], token_now());

  // 4401: the cached token is dropped; the next stream opens with a new one
  // after the 2 s of a stream that had been ready.
  const std::string before = token_now();
  rig.events.close_streams(4401);
  ASSERT_TRUE(poll_until([&] { return rig.events.streams().size() == 2; }, 30s));
  EXPECT_NE(rig.events.streams()[1]["headers"]["authorization"], "Bearer " + before);

  // Refused twice (503, then 401), then open: 2, 4 and 8 s apart, the status
  // offline meanwhile; "ready" makes it 2 again.
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; }));
  rig.events.stream_mode(Json{{"refuse", 503}, {"times", 2}});
  rig.events.close_streams(0);
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "offline"; }));
  ASSERT_TRUE(poll_until([&] { return rig.events.streams().size() == 5; }, 60s));
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; }));
  rig.events.close_streams(1000);
  ASSERT_TRUE(poll_until([&] { return rig.events.streams().size() == 6; }, 30s));
  const auto h = rig.events.streams();
  auto gap = [&](std::size_t i) { return h[i]["at"].get<std::int64_t>() - h[i - 1]["at"].get<std::int64_t>(); };
  EXPECT_EQ(h[2]["refused"], 503);
  EXPECT_EQ(h[3]["refused"], 503);
  EXPECT_TRUE(h[4]["refused"].is_null());
  EXPECT_GE(gap(3), 3900);  // 4 s after the first refusal
  EXPECT_GE(gap(4), 7900);  // 8 s after the second
  EXPECT_LT(gap(4), 14000);
  EXPECT_GE(gap(5), 1900);  // 2 s again after a ready stream closed
  EXPECT_LT(gap(5), 3900);

  // 4403 ends the connector with its sentence, and the link for good.
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; }));
  rig.events.close_streams(4403);
  ASSERT_TRUE(poll_until([&] { return !space_link_running(*state, "personal"); }));
  Json connector = rig.io.run(connector_status(*rig.connectors, "personal", std::string(kLumenpostService)));
  EXPECT_NE(connector.dump().find("You're no longer a member of this team: LumenPost ended this connection."),
            std::string::npos)
      << connector;
  EXPECT_TRUE(poll_until([&] { return saved()["subs"].empty(); }));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(rig.events.streams().size(), 6u);
}

TEST_F(EventStream, ADeliveryWhileTheHostStopsIsLeftForTheNextRun) {
  write_file(Json::parse(R"({"subs":{"a1":{"id":"a1","space":"personal","session":"s-here","kind":"subscribe"}}})"));
  rig.events.deliver(delivery("d1", "a1"));
  {
    rig.shared->stop.request_stop();  // the host is stopping
    start();
    ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; }));
    ASSERT_TRUE(poll_until([&] { return rig.events.frames().size() >= 2; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(frames("ack").empty());
    EXPECT_TRUE(rig.events.requests("/v1/personal/subscriptions/a1").empty());
    auto lock = state->lock_tables();
    EXPECT_TRUE(state->tables().seen.empty());
    EXPECT_TRUE(state->tables().pending.empty());
  }
  stop_space_link(*state, "personal");
  state.reset();
  // The next run is handed it again and takes it.
  rig.shared = std::make_shared<SharedState>(StartSettings{}, "token");
  rig.shared->sessions_store.set(store);
  start();
  ASSERT_TRUE(poll_until([&] { return got_frame(Json{{"type", "ack"}, {"id", "d1"}}); }));
  auto lock = state->lock_tables();
  EXPECT_EQ(state->tables().pending.at(kSession).size(), 1u);
}

TEST_F(EventStream, TheSeenQueueKeepsTheNewest2000) {
  Json seen = Json::array();
  for (int i = 0; i < 2000; ++i) seen.push_back("old-" + std::to_string(i));
  Json file = Json::parse(R"({"subs":{"a1":{"id":"a1","space":"personal","session":"s-here","kind":"subscribe"}}})");
  file["seen"] = seen;
  write_file(file);
  start();
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; }));
  rig.events.push_json(delivery("old-1", "a1"));  // still remembered: only acked
  rig.events.push_json(delivery("new", "a1"));    // the 2001st: old-0 goes
  rig.events.push_json(delivery("old-0", "a1"));  // taken in again
  ASSERT_TRUE(poll_until([&] { return got_frame(Json{{"type", "ack"}, {"id", "old-0"}}); }));
  auto lock = state->lock_tables();
  const auto& t = state->tables();
  ASSERT_EQ(t.pending.at(kSession).size(), 2u);
  EXPECT_EQ(t.pending.at(kSession)[0]["id"], "new");
  EXPECT_EQ(t.pending.at(kSession)[1]["id"], "old-0");
  EXPECT_EQ(t.seen.size(), 2000u);
  EXPECT_EQ(t.seen.front(), "old-2");
}

TEST_F(EventStream, AFreshTokenGoesOutAfterThePingThatFetchedIt) {
  write_file(Json::parse(R"({"subs":{"a1":{"id":"a1","space":"personal","session":"s-here","kind":"subscribe"}}})"));
  start();
  ASSERT_TRUE(poll_until([&] { return frames("ping").size() >= 2; }));
  EXPECT_TRUE(frames("auth").empty());
  // Tokens that live a minute are fetched anew at every ask.
  rig.site.configure_oauth(Json{{"expiresIn", 60}});
  rig.events.push_json(Json{{"type", "expired"}});
  ASSERT_TRUE(poll_until([&] { return frames("auth").size() >= 3; }));
  const auto sent = frames();
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].value("type", "") != "auth") continue;
    tokens.insert(sent[i]["token"].get<std::string>());
    if (tokens.size() > 1) {
      EXPECT_EQ(sent[i - 1]["type"], "ping") << i;  // each later one right after a ping
    }
  }
  EXPECT_GE(tokens.size(), 3u);
}

TEST_F(EventStream, APingSettingOfZeroPingsEvery25Seconds) {
  test::ScopedEnv zero("VQ_EVENTS_PING_S", "0");
  write_file(Json::parse(R"({"subs":{"a1":{"id":"a1","space":"personal","session":"s-here","kind":"subscribe"}}})"));
  const auto before_open = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(poll_until([&] { return status()["state"] == "connected"; }));
  ASSERT_TRUE(poll_until([&] { return !frames("ping").empty(); }, 120s));
  // Not at once: the period is the 25 s that "0" gives (the setting's
  // reading is EventSettings' own test).
  EXPECT_GE(std::chrono::steady_clock::now() - before_open, 25s);
}

}  // namespace
}  // namespace ax
