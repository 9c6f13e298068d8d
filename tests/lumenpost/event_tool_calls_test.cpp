// The event tools against the stand-in event service, with the session's
// space connected through the real connectors registry: the texts each
// tool answers, the requests it sends, and the records it keeps.
#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "event_session_rig.hpp"
#include "lumenpost/event_tool_calls.hpp"

namespace ax {
namespace {

// The helpers split by outcome: text expects a success, failure an error, and call leaves the
// judgement to the test. The rig's site and event service are shared by the calls of one test, so
// seeded data and recorded requests carry over from one step to the next.
class EventTools : public ::testing::Test, public test::EventSessionRig {
 protected:
  // Runs the tool's task to its end on the rig's io. The parameter hides the inherited method of
  // the same name, which is why the method is reached through this.
  Result<Json> call(const std::string& name, const Json& args = Json::object(), const char* session = test::kMine) {
    return rig.io.run(call_event_tool(state, name, args, this->session(session)));
  }
  // The text of a call that succeeded.
  std::string text(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from an answer that succeeded.
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    // A failed call is already reported above; an empty text lets the test go on instead of
    // reading an answer that isn't there.
    return answer ? (*answer)["text"].get<std::string>() : std::string();
  }
  std::string failure(const std::string& name, const Json& args = Json::object(), const char* session = test::kMine) {
    auto answer = call(name, args, session);
    EXPECT_FALSE(answer) << name << ": " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error().message;
  }
  std::vector<Json> requests(const std::string& path) { return rig.events.requests(path); }
};

// The paragraph that closes the event_sources answer, expected word for word both with the section
// of recent things and without it.
constexpr const char* kAdvice =
    "Event names differ by platform (GitHub push, Bitbucket repo:push, GitLab push): wait with kinds (any platform) "
    "or the types each source sent above; event_types lists every platform's types, kinds and fields (typed fields "
    "only; titles, bodies and messages are never matched). To wait for the CI of a commit you pushed: event_wait "
    "with kinds [\"ci.finished\"] and commit <sha>.";

// The connection is checked before the tool's name: even event_foo gets the team's sentence in the
// unconnected space, and is called unknown only in the connected one.
TEST_F(EventTools, EverythingWaitsForTheSpaceToBeConnected) {
  const std::string team =
      "LumenPost isn't connected in this session's team: the person connects it in Settings → Connectors.";
  // Each name gets the same arguments; the id is there so that event_cancel has one and still
  // answers with the connection sentence.
  for (const char* name : {"event_sources", "event_types", "event_events", "event_wait", "event_subscribe",
                           "event_list", "event_cancel", "event_foo"})
    EXPECT_EQ(failure(name, Json{{"id", "w1"}}, test::kTeams), team) << name;
  EXPECT_TRUE(requests("").empty());
  EXPECT_EQ(failure("event_foo"), "Pelorcast does not know \"event_foo\".");
}

TEST_F(EventTools, SourcesShowWhatEachSentAndTheEntitiesWithVersions) {
  // Ten entries, more than the answer shows. They also cover an entry without a kind, one whose
  // count is not a number, and kinds named "other", which the hint at the end of the line leaves
  // out.
  Json received = Json::parse(R"([
    {"type":"push","kind":"push","n":3},{"type":"workflow_run","kind":"ci.finished","n":2},
    {"type":"ping","kind":"other","n":1},{"type":"issues","n":4},{"type":"pull_request","kind":"pr.opened","n":1},
    {"type":"release","kind":"release","n":"x"},{"type":"deployment","kind":"deploy","n":1},
    {"type":"star","kind":"other","n":1},{"type":"fork","kind":"fork","n":2},{"type":"watch","kind":"other","n":1}])");
  // Each source takes another path to its platform and status: src-2 has no platform and falls
  // back to its kind, and is disabled although connected. The platform 5 of src-3 prints blank,
  // with no fall back to "webhook". Without a "connected" field, connectedAt decides: 123 means
  // connected, null not yet.
  Json sources = Json::array({
      Json{{"id", "src-1"}, {"name", "acme/web"}, {"platform", "github"}, {"connected", true}, {"received", received}},
      Json{{"id", "src-2"}, {"name", "Jira"}, {"kind", "jira"}, {"enabled", false}, {"connected", true}},
      Json{{"id", "src-3"}, {"name", "Hook"}, {"platform", 5}, {"kind", "webhook"}, {"connectedAt", 123}},
      Json{{"id", "src-4"}, {"name", "Late"}, {"kind", "sentry"}, {"connectedAt", nullptr}, {"received", Json::array()}},
  });
  // The second entity has no version, a result that is no string and a null anchor: the version
  // prints blank and the other two are left out of its line. The third does not begin with the
  // prefix asked for below and is absent from the answer.
  Json entities = Json::parse(R"([
    {"entity":"github:acme/web:workflow:ci:main","version":[41,1],"state":"completed","result":"success","anchor":"1a2b3c4d5e6f"},
    {"entity":"github:acme/web:workflow:ci:dev","state":"running","result":7,"anchor":null},
    {"entity":"jira:ACME-1","version":"v"}])");
  rig.events.seed(Json{{"space", "personal"}, {"sources", sources}, {"entities", entities}});
  // Of the ten received entries the first eight are shown, so fork and watch are missing, and the
  // count "x" prints as 0. The hint names the first four types, and the first four kinds once
  // "other" and the missing kind are skipped: push, ci.finished, pr.opened and release, with
  // deploy the fifth and dropped.
  const std::string sources_text =
      "Event sources in Personal (this session's space — the only one it can wait on):\n"
      "- src-1 · \"acme/web\" · github · connected · sent in 7 days: push ×3 (kind push), workflow_run ×2 (kind "
      "ci.finished), ping ×1 (kind other), issues ×4 (kind ), pull_request ×1 (kind pr.opened), release ×0 (kind "
      "release), deployment ×1 (kind deploy), star ×1 (kind other) — use types [\"push\",\"workflow_run\",\"ping\","
      "\"issues\"] or kinds [\"push\",\"ci.finished\",\"pr.opened\",\"release\"]\n"
      "- src-2 · \"Jira\" · jira · disabled\n"
      "- src-3 · \"Hook\" ·  · connected\n"
      "- src-4 · \"Late\" · sentry · not connected yet\n";
  // The spaces around the prefix are trimmed before it is sent. In the lines below, the version
  // prints as compact JSON and the anchor 1a2b3c4d5e6f is cut to its first seven characters.
  EXPECT_EQ(text("event_sources", Json{{"prefix", "  github:acme/web "}}),
            sources_text +
                "\nRecent things with versions (latest state each; an entity and version can be waited on exactly):\n"
                "- entity github:acme/web:workflow:ci:main · version [41,1] · completed · success · commit 1a2b3c4\n"
                "- entity github:acme/web:workflow:ci:dev · version  · running\n"
                "\n" +
                kAdvice);
  auto asked = requests("/v1/personal/entities");
  ASSERT_EQ(asked.size(), 1u);
  // The colon and the slash must be percent-encoded for the prefix to travel as one query value.
  EXPECT_EQ(asked[0]["query"], "prefix=github%3Aacme%2Fweb");

  // The entities failing leave their section out, not the answer.
  rig.events.script("/v1/personal/entities", Json::array({Json{{"status", 500}, {"text", "<html>"}}}));
  EXPECT_EQ(text("event_sources"), sources_text + "\n" + kAdvice);
  // Without a prefix argument the parameter is still sent, with nothing after the equals sign.
  EXPECT_EQ(requests("/v1/personal/entities").back()["query"], "prefix=");

  // Without sources the person is told where to add one, and nothing more is asked.
  rig.events.seed(Json{{"space", "personal"}, {"sources", Json::array()}});
  const std::size_t before = requests("").size();
  EXPECT_EQ(text("event_sources"),
            "Personal has no event sources yet. The person (a team's owner or admin) adds one on " + rig.site.url() +
                " → Account → LumenPost (GitHub, GitLab, Bitbucket, Jira, Sentry, Linear or any webhook).");
  // The one request more is the list of sources; with none in it, the entities are not asked for.
  EXPECT_EQ(requests("").size(), before + 1);
  rig.events.script("/v1/personal/sources", Json::array({Json{{"status", 403}, {"json", {{"error", "not_member"}}}}}));
  // The refusal shows the service's error code alone, while the 502 of the catalog test also shows
  // its status.
  EXPECT_EQ(failure("event_sources"), "LumenPost refused it (not_member).");
}

TEST_F(EventTools, TypesComeFromTheCatalogInTheToolsOwnNames) {
  // The catalog's text uses the service's own tool names, which a session cannot call. The answer
  // must rename them, lumenpost_sources to event_sources and lumenpost_event_types to event_types.
  rig.events.seed(Json{{"space", "personal"},
                       {"catalog", {{"", "all"}, {"github", "lumenpost_sources lists them; see lumenpost_event_types."}}}});
  EXPECT_EQ(text("event_types", Json{{"platform", " github "}}), "event_sources lists them; see event_types.");
  EXPECT_EQ(requests("/v1/personal/catalog").back()["query"], "platform=github");
  // A platform that is not a string is ignored, not refused: 5 gives the whole catalog's text.
  EXPECT_EQ(text("event_types", Json{{"platform", 5}}), "all");
  EXPECT_EQ(requests("/v1/personal/catalog").back()["query"], "");
  EXPECT_EQ(failure("event_types", Json{{"platform", "gitlab"}}), "Not found: it's gone, or it isn't this session's.");
  // The two scripted replies are used in order by the two calls below. The 404 has a plain text
  // body and is worded as a service too old for the catalog, unlike the not-found sentence given
  // for "gitlab" just above.
  rig.events.script("/v1/personal/catalog", Json::array({Json{{"status", 404}, {"text", "no"}},
                                                         Json{{"status", 502}, {"json", {{"error", "down"}}}}}));
  EXPECT_EQ(failure("event_types"), "This space's LumenPost doesn't have the event catalog yet (it needs LumenPost 0.6.3).");
  EXPECT_EQ(failure("event_types"), "LumenPost refused it (502 down).");
}

TEST_F(EventTools, EventsAreAskedWithinTheLimitsAndShownWithTheirFields) {
  // A whole number is clamped to the range 1 to 50, so -4 becomes 1 and 500 becomes 50. Anything
  // else, such as 2.5 or the string "7", counts as no limit and gives 20.
  struct Case {
    Json limit;
    const char* query;
  } cases[] = {
      {nullptr, "limit=20"}, {0, "limit=1"}, {-4, "limit=1"}, {500, "limit=50"}, {2.5, "limit=20"}, {"7", "limit=20"}, {7, "limit=7"},
  };
  for (const Case& c : cases) {
    Json args = Json::object();
    // A null case stands for a call without the argument, not for one that passes null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(text("event_events", args), "No events in Personal yet (events are kept 7 days).");
    EXPECT_EQ(requests("/v1/personal/events").back()["query"], c.query) << c.limit;
  }
  Json subject = Json::object();
  // Fifteen fields, to pass the twelve an event's line shows: f13 to f15 must be missing from it.
  for (int i = 1; i <= 15; ++i) subject["f" + std::to_string(i)] = i;
  // Longer than the 80 characters a value may take, so twenty of the hundred are cut.
  subject["f1"] = std::string(100, 'x');
  subject["f2"] = Json::parse(R"({"a":[1,"b"]})");
  // The name of the source falls back to its id only when it is missing: e0 shows src-2, while the
  // number 4 of e1 prints blank. An action is shown when it is a string, so "opened" is and 3 is
  // not.
  Json events = Json::array({
      Json{{"id", "e2"}, {"source", "src-1"}, {"sourceName", "acme/web"}, {"type", "push"}, {"subject", subject}},
      Json{{"id", "e1"}, {"source", "src-1"}, {"sourceName", 4}, {"type", "pull_request"}, {"action", "opened"}},
      Json{{"id", "e0"}, {"source", "src-2"}, {"type", "jira:issue_updated"}, {"action", 3}, {"subject", {{"issue", "ACME-1"}}}},
  });
  rig.events.seed(Json{{"space", "personal"}, {"events", events}});
  // The fields keep the order in which they were added, with f10 after f9 and not after f1, and
  // the nested f2 prints as compact JSON.
  const std::string e2 = "- e2 · acme/web · push · f1=" + std::string(80, 'x') +
                         " · f2={\"a\":[1,\"b\"]} · f3=3 · f4=4 · f5=5 · f6=6 · f7=7 · f8=8 · f9=9 · f10=10 · f11=11 · "
                         "f12=12\n";
  EXPECT_EQ(text("event_events"), "Recent events in Personal (typed fields only, newest first):\n" + e2 +
                                      "- e1 ·  · pull_request opened · \n"
                                      "- e0 · src-2 · jira:issue_updated · issue=ACME-1\n");
  // Only e2 carries the name acme/web; e1 comes from src-1 too, but its sourceName is 4. The name
  // is trimmed, then encoded in the query.
  EXPECT_EQ(text("event_events", Json{{"source", " acme/web "}}),
            "Recent events in Personal (typed fields only, newest first):\n" + e2);
  EXPECT_EQ(requests("/v1/personal/events").back()["query"], "limit=20&source=acme%2Fweb");
}

TEST_F(EventTools, AWaitIsMadeRecordedAndWorded) {
  const std::string text1 = text("event_wait", Json{{"kinds", {"ci.finished"}}, {"commit", "1a2b3c4d5e"}, {"why", "CI of my fix"}});
  auto posted = requests("/v1/personal/subscriptions");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["method"], "POST");
  const Json& body = posted[0]["body"];
  EXPECT_EQ(body["kind"], "wait");
  EXPECT_EQ(body["session"]["id"], test::kMine);
  EXPECT_EQ(body["why"], "CI of my fix");
  const Json record = sub("sub-1");
  ASSERT_TRUE(record.is_object()) << text1;
  EXPECT_EQ(record["session"], test::kMine);
  EXPECT_EQ(record["space"], "personal");
  // The record must reach the file whole, not just the tables in memory, or a later run of the
  // host would not know the wait.
  EXPECT_EQ(saved()["subs"]["sub-1"], record);
  // The end time is read from the record, since it is not a constant of the test. The commit is
  // shortened to seven characters here too, though the call gave ten.
  EXPECT_EQ(text1, "Waiting (sub-1): \"CI of my fix\" — kind ci.finished · the run of commit 1a2b3c4. Until " +
                       format_ms_as_utc_datetime(record["expiresAt"].get<std::int64_t>()) +
                       " at the latest. When it happens — or a newer version supersedes it, or it times out — "
                       "Pelorcast puts the event's typed lines into this session: at your next step while this turn "
                       "runs, else as a new turn. End your turn now if you have nothing else to do.");

  // Already answered, with the team's wakes paused.
  const Json made = Json::parse(R"({"subscription":{"id":"w-9","kind":"wait","expiresAt":1790000000000,
    "wait":{"commit":"1a2b3c4d"}},"resolved":{"event":"e1"},"paused":{"by":"admin"}})");
  // The reply carries "resolved" and "paused" beside the subscription, and each changes the
  // wording: the first replaces the waiting sentence and prints its JSON, the second adds the note
  // on paused wakes.
  rig.events.script("/v1/personal/subscriptions", Json::array({Json{{"status", 201}, {"json", made}}}), "POST");
  EXPECT_EQ(text("event_wait", Json{{"commit", "1a2b3c4d"}}),
            "Wait w-9 (the run of commit 1a2b3c4) is already answered ({\"event\":\"e1\"}): its lines come into this "
            "session at your next step (or as a new turn if this one ends first). Note: the team has paused all wakes "
            "for now — nothing wakes this session until they're resumed on " +
                rig.site.url() + ".");
  // Even an answered wait is recorded, because its lines are still to come into the session.
  EXPECT_TRUE(sub("w-9").is_object());

  // A refusal keeps nothing; a body the tool cannot build sends nothing.
  rig.events.script("/v1/personal/subscriptions",
                    Json::array({Json{{"status", 409}, {"json", {{"error", "too_many_subs"}}}}}), "POST");
  EXPECT_EQ(failure("event_wait", Json{{"kinds", {"push"}}}),
            "Too many waits and subscriptions (20 a session): cancel one first.");
  const std::size_t before = requests("").size();
  // The condition has a value but names no field. The error's wording is left open here, so call
  // is used instead of failure; what counts is that the number of requests stays the same.
  EXPECT_FALSE(call("event_wait", Json{{"conditions", Json::array({Json{{"value", 1}}})}}));
  EXPECT_EQ(requests("").size(), before);
}

TEST_F(EventTools, ASubscriptionSaysItsHourlyLimit) {
  struct Case {
    const char* limits;
    const char* per_hour;
  } cases[] = {{nullptr, "12"}, {R"({"perHour":4})", "4"}, {R"({"perHour":4.5})", "12"}};
  // The limit is read from the record in the service's reply, not from the arguments. A whole
  // perHour such as 4 is shown as it is; a missing one, or 4.5, gives 12.
  for (const Case& c : cases) {
    Json record = Json::parse(R"({"id":"s-1","kind":"subscribe","expiresAt":1790000000000,"filter":{"kinds":["push"]}})");
    if (c.limits) record["limits"] = Json::parse(c.limits);
    rig.events.script("/v1/personal/subscriptions", Json::array({Json{{"status", 201}, {"json", {{"subscription", record}}}}}),
                      "POST");
    EXPECT_EQ(text("event_subscribe", Json{{"kinds", {"push"}}}),
              std::string("Subscribed (s-1): kind push. Each matching event is put into this session until "
                          "2026-09-21T14:13:20.000Z (at most ") +
                  c.per_hour +
                  " wakes an hour for this subscription; past that it pauses and the person is told). Cancel with "
                  "event_cancel.");
  }
  // Both tools post to the same path, so the kind in the body is what tells a subscription from a
  // wait.
  EXPECT_EQ(requests("/v1/personal/subscriptions").back()["body"]["kind"], "subscribe");
}

TEST_F(EventTools, TheListAndACancel) {
  EXPECT_EQ(text("event_list"), "This session has no waits or subscriptions.");
  // The later record, createdAt 20, is put in first; the answer must still begin with w1,
  // createdAt 10.
  put_sub(Json::parse(R"({"id":"w2","space":"personal","session":"s-mine","kind":"subscribe","label":"kind push",
    "expiresAt":1790000000000,"createdAt":20,"state":"paused","wakesTotal":13})"));
  // Holds the odd values: an expiry that is no number leaves the time after "until" blank, and a
  // missing wakesTotal counts as 0.
  put_sub(Json::parse(R"({"id":"w1","space":"personal","session":"s-mine","kind":"wait","label":"the run of commit 1a2b3c4",
    "expiresAt":"soon","createdAt":10,"state":"armed"})"));
  const Json listed = Json::parse(R"({"paused":null,"subscriptions":[
    {"id":"w1","agent":{"kind":"pelorcast"},"kind":"wait","wait":{"commit":"1a2b3c4"},"createdAt":10,"state":"armed","expiresAt":"soon"},
    {"id":"w2","agent":{"kind":"pelorcast"},"kind":"subscribe","filter":{"kinds":["push"]},"createdAt":20,"state":"paused",
     "wakesTotal":13,"expiresAt":1790000000000}]})");
  // Both ids must be in this reply, as a listing keeps only the records the service knows of the
  // session.
  rig.events.script("/v1/personal/subscriptions", Json::array({Json{{"status", 200}, {"json", listed}}}), "GET");
  EXPECT_EQ(text("event_list"),
            "This session's waits and subscriptions:\n"
            "- w1 · wait · the run of commit 1a2b3c4 · until  · 0 wake(s) so far\n"
            "- w2 · subscription · kind push · until 2026-09-21T14:13:20.000Z · 13 wake(s) so far · PAUSED by the loop "
            "guard (the person resumes it)\n");
  EXPECT_EQ(requests("/v1/personal/subscriptions").back()["query"], "mine=1&session=s-mine");

  rig.events.script("/v1/personal/subscriptions/w1", Json::array({Json{{"status", 200}, {"json", Json::object()}}}));
  // The id is trimmed before use: the request goes to the path of w1, and the answer names it
  // without the spaces.
  EXPECT_EQ(text("event_cancel", Json{{"id", " w1 "}}), "Cancelled w1.");
  EXPECT_EQ(requests("/v1/personal/subscriptions/w1").back()["method"], "DELETE");
  // The record must leave both the tables and the file; left in the file, it would return with the
  // next run.
  EXPECT_FALSE(sub("w1").is_object());
  EXPECT_FALSE(saved()["subs"].contains("w1"));
  // With its record gone the id is no longer this session's, so a second cancel is an error and
  // not a repeated success.
  EXPECT_EQ(failure("event_cancel", Json{{"id", "w1"}}), "There is no such wait or subscription in this session.");
}

}  // namespace
}  // namespace ax
