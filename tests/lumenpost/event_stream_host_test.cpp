// The event stream of a space in the built host, against the stand-in event
// service, with LumenPost connected through the connectors' routes: the
// refused records of "ready", pings without "auth" while the token stays
// the same and "auth" after "expired", a space paused and resumed, one
// subscription paused, a delivery that comes as a binary frame, 4401's
// fresh token, the growing pause between refused handshakes, and 4404 and
// 4403 ending the connector for good. The space's state is read where the
// screens read it (GET /api/events/subs), the records in lumenpost.json.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "event_host.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::poll_until;

constexpr const char* kMine = "22222222-3333-4444-8555-00000000000a";
constexpr const char* kTeamSession = "22222222-3333-4444-8555-00000000000b";
// Sessions without records, through which the test reads each space's
// state (a listing keeps only the records the service knows of its session).
constexpr const char* kWatch = "22222222-3333-4444-8555-00000000000c";
constexpr const char* kTeamWatch = "22222222-3333-4444-8555-00000000000d";

Json record(const char* id, const char* session, const char* space) {
  return Json{{"id", id}, {"space", space}, {"session", session}, {"kind", "subscribe"},
              {"label", id}, {"createdAt", 1}, {"state", "armed"}};
}

struct StreamHost : test::VqHost {
  test::FakeTeamService site;
  test::FakeLumenpost events;

  StreamHost() {
    fs::create_directories(data);
    auto s = store();
    Machine here = ensure_local_machine(*s, std::nullopt);
    create_session_record(*s, Json{{"id", kMine}, {"title", "Mine"}, {"owner", "u-1"}, {"machineId", here.id},
                                   {"status", "idle"}, {"lastActivityAt", now_ms()}});
    for (const char* id : {kTeamSession, kTeamWatch})
      create_session_record(*s, Json{{"id", id}, {"title", "Team"}, {"owner", "u-1"}, {"machineId", here.id},
                                     {"space", {{"id", "t-1"}, {"name", "Acme"}}}, {"status", "idle"},
                                     {"lastActivityAt", now_ms()}});
    create_session_record(*s, Json{{"id", kWatch}, {"title", "Watch"}, {"owner", "u-1"}, {"machineId", here.id},
                                   {"status", "idle"}, {"lastActivityAt", now_ms()}});
    sign_in("u-1", Json::array({Json{{"id", "t-1"}, {"name", "Acme"}}}));
    Json subs = Json::object();
    for (const Json& r : {record("a1", kMine, "personal"), record("a2", kMine, "personal"),
                          record("r1", kMine, "personal"), record("t1", kTeamSession, "t-1")})
      subs[r["id"].get<std::string>()] = r;
    test::write_text(data / "lumenpost.json", dump_compact(Json{{"subs", subs}}));
    events.stream_mode(Json{{"refused", {"r1"}}});
    start({{"AMBRODYN_SITE", site.url()},
           {"PELORCAST_LUMENPOST_URL", events.url()},
           {"VQ_EVENTS_PING_S", "1"},
           {"PELORCAST_HOSTNAME", "studio-test"}});
  }
  // The space's state as a session's waits show it.
  Json socket(const char* session) {
    auto listed = call("GET", std::string("/api/events/subs?session=") + session);
    EXPECT_EQ(listed.status, 200) << listed.body;
    return listed.body["socket"];
  }
  Json saved() { return Json::parse(test::read_text(data / "lumenpost.json")); }
  std::vector<Json> handshakes(std::string_view space = "personal") {
    std::vector<Json> out;
    for (Json& h : events.streams())
      if (h["space"] == space) out.push_back(std::move(h));
    return out;
  }
};

TEST(EventStreamOnTheHost, ControlMessagesTokensCloseCodesAndTheBackOff) {
  StreamHost h;
  // Personal last: the site's later tokens are bound to Personal.
  test::connect_lumenpost(h, h.site, "t-1");
  test::connect_lumenpost(h, h.site, "personal");
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["state"] == "connected"; })) << h.socket(kWatch) << h.host->err();
  ASSERT_TRUE(poll_until([&] { return h.socket(kTeamWatch)["state"] == "connected"; })) << h.host->err();
  // "ready" refused r1: its record is gone.
  ASSERT_TRUE(poll_until([&] { return !h.saved()["subs"].contains("r1"); })) << h.saved();
  EXPECT_TRUE(h.saved()["subs"].contains("a1"));

  // Pings each second; "auth" only once the token changed, and after
  // "expired" whether or not it did.
  ASSERT_TRUE(poll_until([&] { return test::sent_frames(h.events, "ping").size() >= 2; }));
  EXPECT_TRUE(test::sent_frames(h.events, "auth").empty());
  const std::string bearer = h.handshakes().back()["headers"]["authorization"];
  h.events.push_json(Json{{"type", "expired"}});
  ASSERT_TRUE(poll_until([&] { return test::sent_frames(h.events, "auth").size() == 1; })) << h.host->err();
  // The token asked for afresh: the newest the site gave.
  EXPECT_EQ(test::sent_frames(h.events, "auth")[0]["token"], h.site.oauth()["accessTokens"].back());

  // The team pauses the space's wakes, then resumes them.
  h.events.push_json(Json{{"type", "paused"}, {"reason", "space"}, {"by", "Cy"}, {"at", 5}});
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["paused"].is_object(); }));
  EXPECT_EQ(h.socket(kWatch)["paused"], (Json{{"by", "Cy"}, {"at", 5}}));
  h.events.push_json(Json{{"type", "resumed"}});
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["paused"].is_null(); }));
  EXPECT_EQ(h.socket(kWatch)["state"], "connected");
  // One subscription paused for its day.
  h.events.push_json(Json{{"type", "paused"}, {"reason", "loop_day"}, {"subscription", "a1"}});
  ASSERT_TRUE(poll_until([&] { return h.saved()["subs"]["a1"]["state"] == "paused"; }));
  EXPECT_EQ(h.saved()["subs"]["a1"]["pausedReason"], "loop_day");

  // A delivery as a binary frame is taken like a text one.
  const Json delivery{{"type", "delivery"}, {"id", "d1"}, {"subscription", "a2"}, {"session", {{"id", kMine}}},
                      {"lines", "CI finished on main."}};
  h.events.push(Json::array({Json{{"binary", dump_compact(delivery)}}}));
  ASSERT_TRUE(poll_until([&] { return test::sent_frame(h.events, Json{{"type", "ack"}, {"id", "d1"}}); }))
      << h.host->err();
  EXPECT_EQ(h.saved()["subs"]["a2"]["wakesTotal"], 1);
  EXPECT_NE(h.saved()["seen"].dump().find("d1"), std::string::npos);

  // 4401: the next stream opens with a fresh token.
  const std::size_t before = h.handshakes().size();
  h.events.close_streams(4401);
  ASSERT_TRUE(poll_until([&] { return h.handshakes().size() == before + 1; }, 30s));
  EXPECT_NE(h.handshakes().back()["headers"]["authorization"], bearer);
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["state"] == "connected"; }));

  // A cut stream, then two refused handshakes: 2, 4 and 8 s apart, the
  // state offline meanwhile; the open one is ready again.
  h.events.stream_mode(Json{{"refuse", 503}, {"times", 2}});
  const std::size_t cut = h.handshakes().size();
  h.events.close_streams(0);
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["state"] == "offline"; }));
  ASSERT_TRUE(poll_until([&] { return h.handshakes().size() == cut + 3; }, 60s));
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["state"] == "connected"; }));
  const auto all = h.handshakes();
  auto gap = [&](std::size_t i) { return all[i]["at"].get<std::int64_t>() - all[i - 1]["at"].get<std::int64_t>(); };
  EXPECT_EQ(all[cut]["refused"], 503);
  EXPECT_EQ(all[cut + 1]["refused"], 503);
  EXPECT_TRUE(all[cut + 2]["refused"].is_null());
  EXPECT_GE(gap(cut), 1900);      // 2 s after a ready stream was cut
  EXPECT_GE(gap(cut + 1), 3900);  // 4 s after the first refusal
  EXPECT_GE(gap(cut + 2), 7900);  // 8 s after the second

  // 4404: the team is gone; the connector ends with its sentence (the
  // space's state is plainly "ended" once its records went).
  const std::string gone = "This team is gone: LumenPost ended this connection.";
  h.events.close_streams(4404);
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["state"] == "ended"; })) << h.socket(kWatch);
  ASSERT_TRUE(poll_until([&] {
    return h.call("GET", "/api/connectors?space=personal").body.dump().find(gone) != std::string::npos;
  })) << h.call("GET", "/api/connectors?space=personal").body;
  ASSERT_TRUE(poll_until([&] { return !h.saved()["subs"].contains("a2"); }));
  EXPECT_TRUE(h.saved()["subs"].contains("t1"));

  // 4403 in the team: the person is no longer a member.
  const std::string left = "You're no longer a member of this team: LumenPost ended this connection.";
  h.events.close_streams(4403, "t-1");
  ASSERT_TRUE(poll_until([&] { return h.socket(kTeamWatch)["state"] == "ended"; }));
  ASSERT_TRUE(poll_until([&] {
    return h.call("GET", "/api/connectors?space=t-1").body.dump().find(left) != std::string::npos;
  })) << h.call("GET", "/api/connectors?space=t-1").body;
  ASSERT_TRUE(poll_until([&] { return !h.saved()["subs"].contains("t1"); }));
  const std::size_t ended = h.handshakes("t-1").size();
  const std::size_t ended_personal = h.handshakes().size();
  // Neither link comes back by itself.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(h.handshakes("t-1").size(), ended);
  EXPECT_EQ(h.handshakes().size(), ended_personal);
}

// A delivery whose tree would pass any reading's share (6 MB of empty
// objects), which the service sends on every stream until it is
// acknowledged: said once in the log and acknowledged, the stream going
// on, so the next delivery is taken on the same stream, and its outcome
// sent back as failed with what the log says. Before, each one closed the
// stream 1009, and the next stream was sent it again, for ever.
TEST(EventStreamOnTheHost, ADeliveryThatCanNeverBeReadIsSaidOnceAndTheStreamGoesOn) {
  StreamHost h;
  test::connect_lumenpost(h, h.site, "personal");
  ASSERT_TRUE(poll_until([&] { return h.socket(kWatch)["state"] == "connected"; })) << h.host->err();
  const std::size_t streams = h.handshakes().size();
  Json events = Json::array();
  for (int i = 0; i < 2000000; ++i) events.push_back(Json::object());
  h.events.deliver(Json{{"type", "delivery"}, {"id", "dx"}, {"subscription", "a2"}, {"session", {{"id", kMine}}},
                        {"fields", {{"events", std::move(events)}}}});
  ASSERT_TRUE(poll_until([&] { return test::sent_frame(h.events, Json{{"type", "ack"}, {"id", "dx"}}); }, 120s))
      << h.host->err().substr(0, 2000);
  h.events.deliver(Json{{"type", "delivery"}, {"id", "d2"}, {"subscription", "a2"}, {"session", {{"id", kMine}}},
                        {"lines", "CI finished on main."}});
  ASSERT_TRUE(poll_until([&] { return test::sent_frame(h.events, Json{{"type", "ack"}, {"id", "d2"}}); }))
      << h.host->err().substr(0, 2000);
  EXPECT_EQ(h.saved()["subs"]["a2"]["wakesTotal"], 1);
  EXPECT_EQ(h.handshakes().size(), streams);
  const std::string said = "A delivery (dx) of LumenPost in the space personal is passed over: what it holds would "
                           "take more than 48 MiB of memory to read.";
  const std::string err = h.host->err();
  EXPECT_NE(err.find(said), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find(said), err.rfind(said));
  const Json failed{{"type", "ack"},     {"id", "dx"},       {"subscription", "a2"}, {"outcome", "failed"},
                    {"by", "pelorcast"}, {"reason", said}, {"session", kMine}};
  EXPECT_TRUE(poll_until([&] { return test::sent_frame(h.events, failed); }))
      << dump_compact(test::sent_frames(h.events, "ack"));
}

}  // namespace
}  // namespace ax
