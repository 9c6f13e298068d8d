// The /api/events/subs routes of the built host, with LumenPost connected
// in Personal and in a team through the connectors' routes: a listing set
// right by the stand-in service, a cancel the service answers 404, a
// resume, the refusals, and a deleted session's waits cancelled in both
// spaces.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "event_host.hpp"
#include "support/fake_lumenpost.hpp"
#include "support/fake_team_service.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::poll_until;

constexpr const char* kMine = "22222222-3333-4444-8555-000000000001";
constexpr const char* kOther = "22222222-3333-4444-8555-000000000002";

// The label repeats the id, and `pausedReason` is present as null, so a record has the same
// members whether armed or paused.
Json wait_record(const char* id, const char* session, const char* space, const char* state = "armed") {
  return Json{{"id", id},       {"space", space}, {"session", session}, {"kind", "wait"},
              {"label", id},    {"createdAt", 1}, {"state", state},     {"pausedReason", nullptr}};
}

// The order in the constructor matters: sessions, sign-in and lumenpost.json are in place before
// `start`, because the host reads the file at start-up. No space is connected yet; a test calls
// `connect` for those it needs.
struct RoutesHost : test::VqHost {
  test::FakeTeamService site;
  test::FakeLumenpost events;

  RoutesHost() {
    fs::create_directories(data);
    auto s = store();
    Machine here = ensure_local_machine(*s, std::nullopt);
    for (const char* id : {kMine, kOther})
      create_session_record(*s, Json{{"id", id}, {"title", "Ship it"}, {"owner", "u-1"}, {"machineId", here.id},
                                     {"status", "idle"}, {"lastActivityAt", now_ms()}});
    // The sign-in lists the team "t-1", the space that "w-team" belongs to and that a test can
    // connect.
    sign_in("u-1", Json::array({Json{{"id", "t-1"}, {"name", "Acme"}}}));
    Json subs = Json::object();
    // Four of the five records belong to kMine, three in Personal and one in the team. "w-other"
    // belongs to kOther and shows that acting on one session leaves the other alone.
    for (Json r : {wait_record("w-gone", kMine, "personal"), wait_record("w-kept", kMine, "personal"),
                   wait_record("w-paused", kMine, "personal", "paused"), wait_record("w-team", kMine, "t-1"),
                   wait_record("w-other", kOther, "personal")}) {
      if (r["id"] == "w-paused") r["pausedReason"] = "loop";
      subs[r["id"].get<std::string>()] = r;
    }
    const Json file = {{"subs", subs},    {"pending", Json::object()}, {"notes", Json::object()}, {"seen", Json::array()},
                       {"outbox", Json::object()}, {"log", Json::array()},       {"cards", Json::array()}};
    test::write_text(data / "lumenpost.json", dump_compact(file));
    start({{"AMBRODYN_SITE", site.url()}, {"PELORCAST_LUMENPOST_URL", events.url()}});
  }
  void connect(const std::string& space) { test::connect_lumenpost(*this, site, space); }
  // This reads the file on disk, not the host's answer, so checks through it cover what was really
  // saved.
  Json subs() { return Json::parse(test::read_text(data / "lumenpost.json"))["subs"]; }
  std::string mine() { return std::string("?session=") + kMine; }
};

TEST(EventRoutesOnTheHost, ListCancelResumeAndTheRefusals) {
  RoutesHost h;
  // A listing without a session is a known route refused with 409, while a wrong shape is no route
  // at all: an empty id, a method not offered, an id without an action, or "resume" with no id
  // before it.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;
  } refusals[] = {
      {"GET", "/api/events/subs", "{}", 409, R"({"error":"events","message":"There is no such session here."})"},
      {"GET", "/api/events/subs/", "{}", 404, R"({"error":"no_route"})"},
      {"PUT", "/api/events/subs", "{}", 404, R"({"error":"no_route"})"},
      {"POST", "/api/events/subs/w-paused", "{}", 404, R"({"error":"no_route"})"},
      {"POST", "/api/events/subs/resume", "{}", 404, R"({"error":"no_route"})"},
  };
  for (const Case& c : refusals) {
    auto answer = h.call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(dump_compact(answer.body), c.answer) << c.method << " " << c.target;
  }
  // Not connected yet: the listing is the records alone, the cancel is refused.
  auto listed = h.call("GET", "/api/events/subs" + h.mine());
  ASSERT_EQ(listed.status, 200) << listed.body;
  // "w-gone", "w-kept", "w-paused" and "w-team": records of both spaces are listed, without
  // "w-other" of the second session.
  EXPECT_EQ(listed.body["subs"].size(), 4u);
  EXPECT_EQ(listed.body["connected"], false);
  auto refused = h.call("DELETE", "/api/events/subs/w-kept", std::string(R"({"session":")") + kMine + "\"}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["message"],
            "LumenPost isn't connected in Personal: the person connects it in Settings → Connectors.");
  // Neither the listing nor the refused cancel may contact the service while the space isn't
  // connected.
  EXPECT_TRUE(h.events.requests().empty());

  h.connect("personal");
  // Against the stored records, this answer lacks "w-gone" and "w-team" and adds "w-cli", which
  // belongs to another kind of agent.
  const Json service = Json::parse(R"({"paused":null,"subscriptions":[
    {"id":"w-kept","agent":{"kind":"pelorcast"},"kind":"wait","createdAt":1,"state":"armed"},
    {"id":"w-paused","agent":{"kind":"pelorcast"},"kind":"wait","createdAt":1,"state":"paused","pausedReason":"loop"},
    {"id":"w-cli","agent":{"kind":"cli"},"kind":"wait","createdAt":1}]})");
  h.events.script("/v1/personal/subscriptions", Json::array({Json{{"status", 200}, {"json", service}}}), "GET");
  // The extra `x=1` must not reach the service; the query checked below holds only `mine` and the
  // session.
  listed = h.call("GET", "/api/events/subs" + h.mine() + "&x=1");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body["connected"], true);
  std::vector<std::string> ids;
  for (const Json& s : listed.body["subs"]) ids.push_back(s["id"]);
  // "w-gone" is dropped because the service no longer has it, and "w-cli" isn't taken over because
  // its agent kind isn't "pelorcast".
  EXPECT_EQ(ids, (std::vector<std::string>{"w-kept", "w-paused"}));
  EXPECT_EQ(h.events.requests("/v1/personal/subscriptions").back()["query"], std::string("mine=1&session=") + kMine);
  // The file is read without polling, so the corrected records must be saved by the time the
  // listing answers.
  Json file = h.subs();
  EXPECT_FALSE(file.contains("w-gone"));
  EXPECT_FALSE(file.contains("w-team"));  // nor does the service have it any more
  EXPECT_FALSE(file.contains("w-cli"));
  // The service's answer lacks "w-other" too, but the listing was for kMine, so records of another
  // session are left as they were.
  EXPECT_TRUE(file.contains("w-other"));

  // The service has no w-kept (404): the record goes all the same. The
  // query's session wins over the body's.
  auto cancelled = h.call("DELETE", "/api/events/subs/w-kept" + h.mine(), std::string(R"({"session":")") + kOther + "\"}");
  // Had the body's kOther counted, "w-kept" would not belong to the session and the answer would
  // be 409, as for "w-other" below.
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(dump_compact(cancelled.body), R"({"ok":true})");
  EXPECT_FALSE(h.subs().contains("w-kept"));
  EXPECT_EQ(h.events.requests("/v1/personal/subscriptions/w-kept").back()["method"], "DELETE");
  // The record exists, but in kOther's session. An id alone isn't enough: the session must match
  // too.
  auto again = h.call("DELETE", "/api/events/subs/w-other" + h.mine());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["message"], "There is no such wait or subscription in this session.");

  // The service's answer is an empty object, so the new state checked below can't come from its
  // body.
  h.events.script("/v1/personal/subscriptions/w-paused", Json::array({Json{{"status", 200}, {"json", Json::object()}}}),
                  "PATCH");
  auto resumed = h.call("POST", "/api/events/subs/w-paused/resume" + h.mine());
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(dump_compact(h.events.requests("/v1/personal/subscriptions/w-paused").back()["body"]), R"({"resume":true})");
  // After the service accepts, the record changes from paused to armed and its reason "loop" is
  // cleared, both already saved when the answer arrives.
  EXPECT_EQ(h.subs()["w-paused"]["state"], "armed");
  EXPECT_TRUE(h.subs()["w-paused"]["pausedReason"].is_null());
}

TEST(EventRoutesOnTheHost, ADeletedSessionsWaitsAreCancelledInBothSpaces) {
  RoutesHost h;
  // Both spaces are connected because each cancel goes out through the record's own space,
  // Personal or the team.
  h.connect("personal");
  h.connect("t-1");
  auto deleted = h.call("DELETE", std::string("/api/vq/sessions/") + kMine);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The deletion may answer before the cancels are done, so the file is polled rather than read
  // once.
  ASSERT_TRUE(poll_until([&] { return !h.subs().contains("w-team"); })) << h.host->err();
  EXPECT_EQ(h.subs().size(), 1u);
  EXPECT_TRUE(h.subs().contains("w-other"));
  // "w-gone" is cancelled as well: this test asks for no listing, so nothing has removed the
  // record beforehand. The team's record goes to the path under `/v1/t/t-1`.
  for (const char* path : {"/v1/personal/subscriptions/w-gone", "/v1/personal/subscriptions/w-kept",
                           "/v1/personal/subscriptions/w-paused", "/v1/t/t-1/subscriptions/w-team"}) {
    auto sent = h.events.requests(path);
    // Exactly one request per record: a cancel is neither skipped nor sent again.
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0]["method"], "DELETE") << path;
  }
}

}  // namespace
}  // namespace ax
