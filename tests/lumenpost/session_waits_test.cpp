// A session's waits against the stand-in event service: the listing set
// right by what the service still has, cancelling and resuming one, and
// the waits of a deleted session cancelled in their own spaces.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "event_session_rig.hpp"
#include "lumenpost/session_waits.hpp"

namespace ax {
namespace {

using test::kMine;

// Builds a stored wait. The label repeats the id and the state is always "armed", so a test that
// needs a paused record must change the returned value before storing it.
Json record(const char* id, const char* session, const char* space, std::int64_t created) {
  return Json{{"id", id}, {"space", space}, {"session", session}, {"kind", "wait"}, {"label", id},
              {"createdAt", created}, {"state", "armed"}};
}

// The second base supplies the event service, the session store and the link state, along with
// helpers to store a record, read it back from memory and read the saved file. Checks on `sub()`
// and on `saved()` are therefore separate: one covers the live table, the other what reached the
// disk.
class SessionWaits : public ::testing::Test, public test::EventSessionRig {
 protected:
  std::vector<Json> requests(const std::string& path) { return rig.events.requests(path); }
};

TEST_F(SessionWaits, AListingKeepsWhatTheServiceStillHasAndNoOtherAgents) {
  // The four records take different paths: "gone" is missing from the service's list, "kept" and
  // "old" are in it, and "theirs" belongs to another session. "kept" is stored before "old"
  // although it was created later, so the order of the answer can't come from the order of
  // storing.
  put_sub(record("gone", kMine, "personal", 1));
  put_sub(record("kept", kMine, "personal", 30));
  put_sub(record("old", kMine, "personal", 20));
  put_sub(record("theirs", "s-other", "personal", 5));
  {
    // The braces end the lock before the listing runs, since the listing works on these same
    // tables.
    auto lock = state->lock_tables();
    state->tables().notes[kMine] = {Json{{"id", "n1"}}};
    state->tables().log = {Json{{"id", "d1"}, {"session", kMine}}, Json{{"id", "d2"}, {"session", "s-other"}}};
    state->tables().space_status["personal"] = Json{{"state", "connected"}};
  }
  // "kept" is now paused, "old" has no state, "cli" belongs to another kind of agent, and "new"
  // has neither a local record nor a creation time.
  const Json listed = Json::parse(R"({"paused":{"by":"admin"},"subscriptions":[
    {"id":"kept","agent":{"kind":"pelorcast"},"kind":"wait","createdAt":30,"state":"paused"},
    {"id":"old","agent":{"kind":"pelorcast"},"kind":"wait","createdAt":20},
    {"id":"cli","agent":{"kind":"cli"},"kind":"wait","createdAt":1},
    {"id":"new","agent":{"kind":"pelorcast"},"kind":"subscribe"}]})");
  rig.events.script("/v1/personal/subscriptions", Json::array({Json{{"status", 200}, {"json", listed}}}), "GET");
  auto answer = rig.io.run(list_session_waits(state, kMine));
  ASSERT_TRUE(answer) << answer.error().message;
  std::vector<std::string> ids;
  for (const Json& sub : (*answer)["subs"]) ids.push_back(sub["id"]);
  // Ordered by creation time, oldest first: "old" at 20, "kept" at 30, then "new", which gets the
  // current time because the service gave none.
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "kept", "new"}));  // "new" was made now
  // Index 1 is "kept". It was stored as armed, so "paused" can only have come from the service's
  // list.
  EXPECT_EQ((*answer)["subs"][1]["state"], "paused");
  EXPECT_EQ(dump_compact((*answer)["notes"]), R"([{"id":"n1"}])");
  // The log is shared by all sessions and is filtered by each entry's session, which leaves out
  // "d2".
  EXPECT_EQ(dump_compact((*answer)["wakes"]), R"([{"id":"d1","session":"s-mine"}])");
  EXPECT_EQ((*answer)["connected"], true);
  EXPECT_EQ((*answer)["space"], "personal");
  EXPECT_EQ((*answer)["spaceName"], "Personal");
  EXPECT_EQ(dump_compact((*answer)["socket"]), R"({"state":"connected"})");
  EXPECT_EQ(dump_compact((*answer)["paused"]), R"({"by":"admin"})");
  EXPECT_EQ((*answer)["sourcesUrl"], rig.site.url() + "/account/lumenpost");
  // The listing also corrects the stored table, not just the answer: a record of this session that
  // the service no longer lists is removed.
  EXPECT_FALSE(sub("gone").is_object());
  EXPECT_FALSE(sub("cli").is_object());
  // The service's list lacks this one too, but it is another session's record, so listing this
  // session must not remove it.
  EXPECT_TRUE(sub("theirs").is_object());
  // The four are "old", "kept", "new" and "theirs".
  EXPECT_EQ(saved()["subs"].size(), 4u);

  // A refusing service leaves the records as they are, with paused null.
  rig.events.script("/v1/personal/subscriptions", Json::array({Json{{"status", 503}, {"json", Json::object()}}}), "GET");
  // A failed request must not be read as an empty list, or all three of the session's waits would
  // be dropped here.
  answer = rig.io.run(list_session_waits(state, kMine));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["subs"].size(), 3u);
  EXPECT_TRUE((*answer)["paused"].is_null());
  // The team's session is listed without asking the unconnected service.
  const std::size_t before = requests("").size();
  // This session's space has no connection, so the answer is built from local data alone. The
  // socket is null because only "personal" was given a status above.
  answer = rig.io.run(list_session_waits(state, test::kTeams));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["connected"], false);
  EXPECT_EQ((*answer)["spaceName"], "Acme Web");
  EXPECT_TRUE((*answer)["socket"].is_null());
  EXPECT_EQ(requests("").size(), before);
  EXPECT_EQ(rig.io.run(list_session_waits(state, "s-none")).error().message, "There is no such session here.");
}

TEST_F(SessionWaits, CancellingNeedsTheSessionsRecordInItsSpace) {
  // Only "w1" and "w4" match both the session and its space. "w2" has the right session but the
  // wrong space, and "w3" the right space but the wrong session.
  put_sub(record("w1", kMine, "personal", 1));
  put_sub(record("w2", kMine, "t-1", 1));
  put_sub(record("w3", "s-other", "personal", 1));
  put_sub(record("w4", kMine, "personal", 1));
  auto cancel = [&](const char* id) { return rig.io.run(cancel_session_wait(state, kMine, id)); };
  // The wrong space, the wrong session, an unknown id and an empty id share one message, so the
  // caller can't tell which check failed.
  for (const char* id : {"w2", "w3", "w9", ""})
    EXPECT_EQ(cancel(id).error().message, "There is no such wait or subscription in this session.") << id;
  // The refusals are decided from the local records, before any request is made.
  EXPECT_TRUE(requests("").empty());

  // The answers are used in order: the first cancel gets the 500, the second the 404.
  rig.events.script("/v1/personal/subscriptions/w1", Json::array({Json{{"status", 500}, {"text", "<html>"}},
                                                                  Json{{"status", 404}, {"json", Json::object()}}}));
  // The HTML body is not copied into the message. The record has to survive this failure so that
  // the cancel can be tried again.
  EXPECT_EQ(cancel("w1").error().message, "LumenPost refused it (500 ).");
  EXPECT_TRUE(sub("w1").is_object());
  auto done = cancel("w1");  // already gone at the service
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(dump_compact(*done), R"({"ok":true})");
  // The record leaves the table and the saved file together; if it stayed in the file, it could
  // come back when the file is next loaded.
  EXPECT_FALSE(sub("w1").is_object());
  EXPECT_FALSE(saved()["subs"].contains("w1"));
  EXPECT_EQ(requests("/v1/personal/subscriptions/w1").back()["method"], "DELETE");
}

TEST_F(SessionWaits, AResumeArmsTheRecordOnceTheServiceAgrees) {
  // The request below still goes to the personal path: a resume uses the session's own space, not
  // the one in the record. Cancelling, by contrast, refuses such a record.
  Json paused = record("w1", kMine, "t-1", 1);  // another space: not compared
  paused["state"] = "paused";
  paused["pausedReason"] = "loop";
  put_sub(paused);
  put_sub(record("w3", "s-other", "personal", 1));
  EXPECT_EQ(rig.io.run(resume_session_wait(state, kMine, "w3")).error().message,
            "There is no such wait or subscription in this session.");
  EXPECT_TRUE(requests("").empty());
  // A 404 is an error for a resume, whereas a cancel takes it as done: a wait that is gone can't
  // be armed again.
  rig.events.script("/v1/personal/subscriptions/w1", Json::array({Json{{"status", 404}, {"json", Json::object()}},
                                                                  Json{{"status", 200}, {"json", Json::object()}}}));
  EXPECT_EQ(rig.io.run(resume_session_wait(state, kMine, "w1")).error().message,
            "Not found: it's gone, or it isn't this session's.");
  // The record changes only after the service has agreed, so a refused resume leaves it paused.
  EXPECT_EQ(sub("w1")["state"], "paused");
  ASSERT_TRUE(rig.io.run(resume_session_wait(state, kMine, "w1")));
  auto sent = requests("/v1/personal/subscriptions/w1").back();
  EXPECT_EQ(sent["method"], "PATCH");
  EXPECT_EQ(dump_compact(sent["body"]), R"({"resume":true})");
  // The scripted 200 had an empty body, so the new state and the cleared reason are set locally,
  // not read from the answer.
  EXPECT_EQ(sub("w1")["state"], "armed");
  EXPECT_TRUE(sub("w1")["pausedReason"].is_null());
  EXPECT_EQ(saved()["subs"]["w1"]["state"], "armed");
}

TEST_F(SessionWaits, ADeletedSessionsWaitsAreCancelledInTheirSpaces) {
  // "w2" lives in the team's space, so that space needs a connection for its cancel request to be
  // sent.
  rig.connect("t-1");
  create_session_record(*store, Json{{"id", "s-other"}, {"title", "Other"}});
  put_sub(record("w1", kMine, "personal", 1));
  put_sub(record("w2", kMine, "t-1", 1));
  put_sub(record("w3", "s-other", "personal", 1));
  // The subscription is taken while the arguments are evaluated, before the changes below are
  // made, so none of them can be missed. The task is detached, which leaves the test only its
  // effects to wait for.
  boost::asio::co_spawn(rig.io.executor(), cancel_waits_of_deleted_sessions(state, store->subscribe()),
                        boost::asio::detached);
  notify_change(*store, "session", "s-other");  // still there: nothing
  // A change of another kind, even for the session deleted next, is not a deletion.
  notify_change(*store, "entries", kMine);
  ASSERT_TRUE(delete_session(*store, kMine));
  // The watcher runs on its own, so the saved file is polled until the team's wait has left it.
  // The check for "subs" lets the poll go on while the file has no such member.
  ASSERT_TRUE(test::poll_until([&] {
    const Json file = saved();
    return file.contains("subs") && !file["subs"].contains("w2");
  })) << dump_compact(saved());
  EXPECT_EQ(requests("/v1/personal/subscriptions/w1").size(), 1u);
  // Each cancel goes to the space named in the record, and the two kinds of space have different
  // paths: personal directly, a team under /t/ and its id.
  EXPECT_EQ(requests("/v1/t/t-1/subscriptions/w2").size(), 1u);
  EXPECT_EQ(requests("/v1/t/t-1/subscriptions/w2")[0]["method"], "DELETE");
  EXPECT_EQ(saved()["subs"].size(), 1u);
  EXPECT_TRUE(sub("w3").is_object());
  EXPECT_TRUE(requests("/v1/personal/subscriptions/w3").empty());
}

}  // namespace
}  // namespace ax
