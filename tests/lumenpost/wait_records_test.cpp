// The wait records, the outbox's acknowledgements, a space's event
// connector going away and a session's waits summary.
#include <gtest/gtest.h>

#include "common/version.hpp"
#include "connectors/connector_state.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost/wait_records.hpp"
#include "lumenpost_rig.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

class WaitRecords : public ::testing::Test {
 protected:
  // Returns a copy made under the lock, or a null value when there is no record. That is why the
  // tests ask `is_object()` to learn whether a record exists.
  Json sub(const std::string& id) {
    auto lock = state->lock_tables();
    auto it = state->tables().subs.find(id);
    return it == state->tables().subs.end() ? Json() : it->second;
  }
  // A connected stream of the space whose messages the test reads.
  std::shared_ptr<AsyncQueue<LinkOutgoing>> connect_stream(const std::string& space) {
    // The link has a sender but no task, which is enough to count as connected. The queue is
    // shared with the test, which plays the part of the stream that would drain it.
    auto queue = std::make_shared<AsyncQueue<LinkOutgoing>>(rig.io.executor());
    std::lock_guard lock(state->links_mu);
    state->links[space] = SpaceLink{nullptr, queue};
    return queue;
  }
  // Takes the messages out of the queue, so a second call returns only what was queued since.
  std::vector<Json> sent(AsyncQueue<LinkOutgoing>& queue) {
    std::vector<Json> out;
    while (auto m = queue.try_pop()) out.push_back(Json::parse(m->text));
    return out;
  }
  Json saved() { return Json::parse(test::read_text(rig.data / "lumenpost.json")); }

  // Must stay above `state`: members are built in this order, and `state` is opened from the rig.
  // They are destroyed in reverse, so the state goes first.
  test::LumenpostRig rig;
  std::shared_ptr<EventLinkState> state = rig.open_state();
};

TEST_F(WaitRecords, ARecordKeepsAbsentAndNullApart) {
  // An empty id and a missing one are both ignored, as there would be no key to store the record
  // under.
  record_subscription(*state, Json::parse(R"({"id":"","kind":"wait"})"), "personal", "s1", 5);
  record_subscription(*state, Json::parse(R"({"kind":"wait"})"), "personal", "s1", 5);
  EXPECT_TRUE(state->tables().subs.empty());
  // The last argument is the creation time used when the service sends none, here 77. The label
  // and the plain sentence are made from the commit, cut to seven characters.
  record_subscription(*state, Json::parse(R"({"id":"w1","kind":"wait","wait":{"commit":"1a2b3c4d"}})"), "personal", "s1", 77);
  EXPECT_EQ(dump_compact(sub("w1")),
            R"({"id":"w1","space":"personal","session":"s1","kind":"wait","label":"the run of commit 1a2b3c4",)"
            R"("plain":"CI of commit 1a2b3c4 to finish","why":null,"expiresAt":null,"createdAt":77,"state":"armed",)"
            R"("pausedReason":null,"wakesTotal":0,"limits":null})");
  // Members given as null stay null; the defaults ("armed" and 77) are only for absent ones. The
  // service's "sub" is stored as "subscribe".
  record_subscription(*state,
                      Json::parse(R"({"id":"w2","kind":"sub","state":null,"createdAt":null,"wakesTotal":3,"why":"w",)"
                                  R"("limits":{"perHour":4},"expiresAt":9})"),
                      "t-1", "s2", 77);
  const Json w2 = sub("w2");
  EXPECT_EQ(w2["kind"], "subscribe");
  EXPECT_TRUE(w2["state"].is_null());
  EXPECT_TRUE(w2["createdAt"].is_null());
  EXPECT_EQ(w2["wakesTotal"], 3);
  EXPECT_EQ(w2["limits"], Json::parse(R"({"perHour":4})"));
  // The mark appears only once a record has been released, so its absence means the record is held
  // here.
  EXPECT_FALSE(w2.contains("elsewhere"));
}

TEST_F(WaitRecords, ReleasedRecordsStayElsewhereAndAreNotHeld) {
  for (const char* id : {"w3", "w1", "w2"})
    record_subscription(*state, Json{{"id", id}}, "personal", "s1", 1);
  record_subscription(*state, Json{{"id", "t1"}}, "t-1", "s2", 1);
  // Sorted by id, although they were recorded as w3, w1, w2; "t1" is left out as another space's.
  EXPECT_EQ(held_subscription_ids(*state, "personal"), (std::vector<std::string>{"w1", "w2", "w3"}));
  // The number and the unknown id are skipped without spoiling the rest of the list, and no record
  // is made for "nope".
  rig.io.run(mark_released_subscriptions(state, "personal", Json::parse(R"({"subscriptions":["w2",5,"nope"]})")));
  EXPECT_EQ(sub("w2")["elsewhere"], true);
  EXPECT_FALSE(sub("nope").is_object());
  EXPECT_EQ(saved()["subs"]["w2"]["elsewhere"], true);
  EXPECT_EQ(held_subscription_ids(*state, "personal"), (std::vector<std::string>{"w1", "w3"}));
  // Recording again updates the state but keeps the `elsewhere` mark. If the mark were lost, this
  // computer would claim the record again in its next hold.
  record_subscription(*state, Json{{"id", "w2"}, {"state", "paused"}}, "personal", "s1", 2);  // recorded again
  EXPECT_EQ(sub("w2")["elsewhere"], true);
  EXPECT_EQ(sub("w2")["state"], "paused");
  // A message naming nothing held still saves.
  std::filesystem::remove(rig.data / "lumenpost.json");
  // A string in place of the list names nothing, so "w1" stays held. The file was removed first,
  // so finding it again proves the save.
  rig.io.run(mark_released_subscriptions(state, "personal", Json::parse(R"({"subscriptions":"w1"})")));
  EXPECT_TRUE(std::filesystem::exists(rig.data / "lumenpost.json"));
}

TEST_F(WaitRecords, AHoldNamesTheRecordsThisComputerClaims) {
  for (const char* id : {"a1", "B1", "c1"}) record_subscription(*state, Json{{"id", id}}, "personal", "s1", 1);
  record_subscription(*state, Json{{"id", "t1"}}, "t-1", "s1", 1);
  // Belongs to another session but to the same space: a hold covers the whole space, so this id
  // has to be in it.
  record_subscription(*state, Json{{"id", "x1"}}, "personal", "s2", 1);
  rig.io.run(mark_released_subscriptions(state, "personal", Json::parse(R"({"subscriptions":["c1"]})")));
  EXPECT_FALSE(send_hold(*state, "personal"));  // no stream
  auto queue = connect_stream("personal");
  // The computer's name in the hold is taken from this variable, which keeps the expected text the
  // same on any machine.
  test::ScopedEnv name("PELORCAST_HOSTNAME", "studio.local");
  EXPECT_TRUE(send_hold(*state, "personal"));
  auto holds = sent(*queue);
  ASSERT_EQ(holds.size(), 1u);
  // Upper case sorts before lower case, so "B1" precedes "a1". The released "c1" and the other
  // space's "t1" are missing.
  EXPECT_EQ(dump_compact(holds[0]), R"({"type":"hold","subscriptions":["B1","a1","x1"],"client":{"name":"pelorcast",)"
                                    R"("version":")" + std::string(kVersion) + R"(","computer":"studio.local"}})");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto lock = state->lock_tables();
  // Unlike a hold, this lists the session's records in every space, each with its space, and
  // includes the released "c1". It reads the table it is given, so the lock is taken by the
  // caller.
  EXPECT_EQ(subscriptions_of_session(state->tables().subs, "s1"),
            (Pairs{{"B1", "personal"}, {"a1", "personal"}, {"c1", "personal"}, {"t1", "t-1"}}));
  EXPECT_EQ(subscriptions_of_session(state->tables().subs, "s3"), Pairs{});
}

TEST_F(WaitRecords, TheOutboxIsAcknowledgedOnAConnectedStream) {
  {
    auto lock = state->lock_tables();
    state->tables().outbox["d1"] = Json::parse(R"({"space":"personal","sub":"w1","outcome":"woke","reason":null,"session":"s1"})");
    // An empty session, to show that it is sent as null and not as an empty string.
    state->tables().outbox["d2"] = Json::parse(R"({"space":"personal","sub":"w2","outcome":"shown","reason":"r","session":""})");
    state->tables().outbox["d3"] = Json::parse(R"({"space":"t-1","sub":"w3","outcome":"woke","reason":null,"session":"s3"})");
  }
  // With no stream nothing can be acknowledged, so the entries must wait. They are saved all the
  // same, and a restart would not lose them.
  rig.io.run(flush_space_outbox(state, "personal"));  // no stream: kept, and saved
  EXPECT_EQ(state->tables().outbox.size(), 3u);
  EXPECT_EQ(saved()["outbox"].size(), 3u);
  auto queue = connect_stream("personal");
  rig.io.run(flush_space_outbox(state, "personal"));
  auto acks = sent(*queue);
  // Only the two entries of the personal space go out; "d3" waits for its own space's stream.
  ASSERT_EQ(acks.size(), 2u);
  // The id comes from the entry's key, and the stored `sub` is sent as `subscription`. The space
  // is left out of the message.
  EXPECT_EQ(dump_compact(acks[0]),
            R"({"type":"ack","id":"d1","subscription":"w1","outcome":"woke","by":"pelorcast","reason":null,"session":"s1"})");
  EXPECT_EQ(dump_compact(acks[1]),
            R"({"type":"ack","id":"d2","subscription":"w2","outcome":"shown","by":"pelorcast","reason":"r","session":null})");
  // An entry that isn't an object still gives a full message, with null for what can't be read.
  EXPECT_EQ(dump_compact(outcome_ack_message("d9", "odd")),
            R"({"type":"ack","id":"d9","subscription":null,"outcome":null,"by":"pelorcast","reason":null,"session":null})");
  // Sent entries are gone from the file as well, so they would not be acknowledged again after a
  // restart.
  EXPECT_EQ(saved()["outbox"], Json::parse(R"({"d3":{"space":"t-1","sub":"w3","outcome":"woke","reason":null,"session":"s3"}})"));
}

TEST_F(WaitRecords, AnOutcomeQueuedDuringAFlushGoesOutWithTheNext) {
  auto queue = connect_stream("personal");
  const Json first = Json::parse(R"({"space":"personal","sub":"w1","outcome":"woke","reason":null,"session":"s1"})");
  const Json newer = Json::parse(R"({"space":"personal","sub":"w1","outcome":"failed","reason":"x","session":"s1"})");
  {
    auto lock = state->lock_tables();
    state->tables().outbox["d1"] = first;
  }
  // The newer outcome replaces the entry while its acknowledgement is on
  // the way: the flush that sent the first leaves the newer one.
  SentOutbox queued = queue_space_acks(*state, "personal");
  {
    auto lock = state->lock_tables();
    // Same key, other content: an entry can be replaced between queueing its acknowledgement and
    // dropping it, because the lock is not held across the two steps.
    state->tables().outbox["d1"] = newer;
  }
  // Drops an entry only if it still equals the one that was sent. Going by key alone would remove
  // the newer outcome before it was ever acknowledged.
  drop_sent_outbox_entries(*state, queued);
  EXPECT_EQ(state->tables().outbox.at("d1"), newer);
  rig.io.run(flush_space_outbox(state, "personal"));
  auto acks = sent(*queue);
  // Both acknowledgements carry the id "d1": first "woke", then "failed".
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["outcome"], "woke");
  EXPECT_EQ(acks[1]["outcome"], "failed");
  EXPECT_TRUE(state->tables().outbox.empty());
}

TEST_F(WaitRecords, DisconnectingTheSpacesConnectorDropsItsRecords) {
  rig.connect_personal();
  record_subscription(*state, Json{{"id", "w1"}}, "personal", "s1", 1);
  record_subscription(*state, Json{{"id", "w2"}}, "t-1", "s2", 1);
  {
    auto lock = state->lock_tables();
    state->tables().outbox["d1"] = Json{{"space", "personal"}};
    state->tables().outbox["d2"] = Json{{"space", "t-1"}};
    // Pending entries are kept by session and name no space, so the disconnect below leaves them
    // alone.
    state->tables().pending["s1"] = {Json{{"id", "d5"}}};
  }
  // The connection is looked up again rather than taken as ended, so a change that leaves the
  // connector in place costs no records.
  rig.io.run(on_event_connector_changed(state, "personal"));  // still connected: nothing goes
  EXPECT_TRUE(sub("w1").is_object());
  // Ending the connection comes first: the handler drops records only when it finds the space
  // disconnected.
  rig.io.run(end_lumenpost_connection(*rig.connectors, "personal", "The grant ended."));
  rig.io.run(on_event_connector_changed(state, "personal"));
  EXPECT_FALSE(sub("w1").is_object());
  EXPECT_TRUE(sub("w2").is_object());
  auto lock = state->lock_tables();
  EXPECT_EQ(state->tables().outbox.count("d1"), 0u);
  EXPECT_EQ(state->tables().outbox.count("d2"), 1u);
  EXPECT_EQ(state->tables().pending.count("s1"), 1u);
  // The space keeps a status after its records are gone, so a reader can tell an ended connection
  // from one that never existed.
  EXPECT_EQ(state->tables().space_status["personal"], Json::parse(R"({"state":"ended"})"));
  lock.unlock();
  // Only the other space's "w2" is left in the file.
  EXPECT_EQ(saved()["subs"].size(), 1u);
}

TEST_F(WaitRecords, ASessionsSummary) {
  // With no records, cards or pending entries there is no summary at all, rather than one full of
  // zeros.
  EXPECT_FALSE(session_event_summary(*state, "s1"));
  {
    auto lock = state->lock_tables();
    // Ten more than the summary returns, numbered in the order they were added.
    for (int i = 0; i < 50; ++i) state->tables().cards.push_back(Json{{"session", "s1"}, {"n", i}});
    state->tables().cards.push_back(Json{{"session", "other"}});
  }
  // Cards alone are enough for a summary; the counts are then zero and the members describing a
  // wait are null.
  Json cards_only = *session_event_summary(*state, "s1");
  EXPECT_TRUE(dump_compact(cards_only).starts_with(
      R"({"count":0,"armed":0,"paused":0,"label":null,"plain":null,"why":null,"kind":null,"pending":0,"cards":[)"));
  ASSERT_EQ(cards_only["cards"].size(), 40u);
  // Newest first and at most 40: from 49 down to 10. The ten oldest, 0 to 9, are left out, and the
  // other session's card doesn't count.
  EXPECT_EQ(cards_only["cards"][0]["n"], 49);
  EXPECT_EQ(cards_only["cards"][39]["n"], 10);

  // The later record is stored first and its id sorts first, so neither order can explain why the
  // other one is chosen.
  record_subscription(*state, Json::parse(R"({"id":"b","state":"paused","createdAt":20,"why":"newer"})"), "p", "s2", 1);
  record_subscription(*state, Json::parse(R"({"id":"c","state":"paused","createdAt":10,"why":"older","kind":"wait"})"), "p", "s2", 1);
  {
    auto lock = state->lock_tables();
    state->tables().pending["s2"] = {Json{{"id", "d1"}}, Json{{"id", "d2"}}};
  }
  Json paused = *session_event_summary(*state, "s2");
  EXPECT_EQ(paused["count"], 2);
  EXPECT_EQ(paused["armed"], 0);
  EXPECT_EQ(paused["paused"], 2);
  // With no armed record, the oldest paused one speaks for the session: 10 comes before 20.
  EXPECT_EQ(paused["why"], "older");
  EXPECT_EQ(paused["kind"], "wait");
  EXPECT_EQ(paused["plain"], "An event");
  EXPECT_EQ(paused["pending"], 2);
  // The oldest armed record wins over older paused ones; a record without
  // `plain` gets its sentence.
  {
    auto lock = state->lock_tables();
    // Put straight into the table, because `record_subscription` would have filled in `plain`.
    state->tables().subs["a"] = Json::parse(R"({"session":"s2","state":"armed","createdAt":30,"label":"L"})");
  }
  Json armed = *session_event_summary(*state, "s2");
  EXPECT_EQ(armed["armed"], 1);
  EXPECT_EQ(armed["paused"], 2);
  EXPECT_EQ(armed["label"], "L");
  EXPECT_EQ(armed["plain"], "An event");
  // All the describing members come from the one chosen record. It has no `why`, and none is
  // borrowed from the paused ones.
  EXPECT_TRUE(armed["why"].is_null());
}

}  // namespace
}  // namespace ax
