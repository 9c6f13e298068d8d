/*
 * Exercises the board that keeps a current need for a session, and the notices that screens
 * subscribe to, against a session store in a temporary folder. A hand-moved clock drives both, so
 * expiry and repeat windows are tested without waiting. Needs enter through put, as this host's
 * own, or through take_incoming_notice, as tracked ones that a later notice may replace or
 * resolve.
 */
#include "needs/needs.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

// Members are built from top to bottom and use those above them: now captures clock, notices takes
// now, and board takes store, notices and now. dir stands first so that it is also destroyed last.
struct Board {
  test::TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kStart);
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "dev1");
  NowMs now = [c = clock] { return c->load(); };
  std::shared_ptr<HostNotices> notices = std::make_shared<HostNotices>(BroadcastChannel<Json>(16), now);
  NeedsBoard board{store, notices, now};
  std::vector<std::pair<Json, bool>> sunk;
  Board() {
    // The sink captures this, so a Board has to stay where it was built; the tests make it as a
    // local and never copy or move it.
    board.set_sink([this](const Json& m, bool push) { sunk.emplace_back(m, push); });
  }
  void advance(std::int64_t ms) { clock->fetch_add(ms); }
};

Json needs_you(std::string session, std::string item, std::int64_t at, Json extra = Json::object()) {
  Json m = {{"kind", "needs-you"}, {"sessionId", session}, {"item", item}, {"at", at}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

std::vector<std::string> ids(const std::vector<Need>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.session_id);
  return out;
}

TEST(Needs, MessagesHaveTheirIdsAndKeys) {
  Need n{"s1", "ap1", "approval", "Run ls", "Title", "m1", Json{{"id", "a"}}, 42, false};
  // The whole text is compared, so key order counts as well as values. The true passed in becomes
  // quiet, and s1 with ap1 gives the id needs-s1-ap1.
  EXPECT_EQ(dump_compact(needs_you_message(n, true)),
            R"({"id":"needs-s1-ap1","kind":"needs-you","sessionId":"s1","sessionTitle":"Title","machineId":"m1",)"
            R"("space":{"id":"a"},"need":"approval","summary":"Run ls","item":"ap1","at":42,"quiet":true})");
  EXPECT_EQ(dump_compact(needs_resolved_message(n, "answered", 99)),
            R"({"id":"needs-done-s1-ap1","kind":"needs-resolved","sessionId":"s1","sessionTitle":"Title",)"
            R"("machineId":"m1","space":{"id":"a"},"item":"ap1","why":"answered","at":99})");
}

TEST(Needs, ListOrdersByTimeThenSessionId) {
  Board b;
  // Ids are put in backwards, so insertion order cannot pass for sorted order: i = 0 gives sy at
  // 100, i = 19 gives sf at 100, and i = 20 to 24 give se down to sa at 50.
  for (int i = 0; i < 25; ++i) {
    std::string id = "s" + std::string(1, static_cast<char>('a' + (24 - i)));
    b.board.put(Need{id, "", "approval", "", "", "", nullptr, i < 20 ? 100 : 50, false});
  }
  auto list = ids(b.board.list_current_needs());
  ASSERT_EQ(list.size(), 25u);
  // The five at 50 first (in id order), then the twenty at 100 in id order.
  EXPECT_EQ(list[0], "sa");
  EXPECT_EQ(list[4], "se");
  EXPECT_EQ(list[5], "sf");
  EXPECT_EQ(list[24], "sy");
}

TEST(Needs, TrackedNeedsArePrunedAtTwelveHours) {
  Board b;
  create_session_record(*b.store, Json{{"id", "waiting"}, {"status", "needs_you"}});
  create_session_record(*b.store, Json{{"id", "idle"}, {"status", "idle"}});
  create_session_record(*b.store, Json{{"id", "archived"}, {"status", "needs_you"}, {"archivedAt", 5}});
  for (const char* s : {"waiting", "idle", "archived", "unknown"}) b.board.take_incoming_notice(needs_you(s, "x", kStart));
  b.board.put(Need{"own", "", "approval", "", "", "", nullptr, kStart, false});

  // idle and archived drop out because their stored rows no longer wait for anyone; unknown stays
  // since no row says otherwise. The three left share one time, so id order decides.
  EXPECT_EQ(ids(b.board.list_current_needs()), (std::vector<std::string>{"own", "unknown", "waiting"}));
  b.advance(kTrackedNeedMaxAgeMs);
  // The age limit is inclusive: at exactly the maximum age all three remain, and one millisecond
  // more removes the tracked ones. own is just as old but was put by this host, so it does not
  // expire.
  EXPECT_EQ(b.board.list_current_needs().size(), 3u);
  b.advance(1);
  EXPECT_EQ(ids(b.board.list_current_needs()), (std::vector<std::string>{"own"}));
}

TEST(Needs, SummaryCountsBySpace) {
  Board b;
  b.board.put(Need{"s1", "", "approval", "", "", "", Json{{"id", "b"}}, 1, false});
  b.board.put(Need{"s2", "", "question", "", "", "", Json{{"id", "a"}}, 2, false});
  b.board.put(Need{"s3", "", "approval", "", "", "", Json{{"id", 7}}, 3, false});
  Json s = b.board.needs_summary();
  EXPECT_EQ(s["count"], 3);
  // The id 7 is not a string, so that need is counted under personal.
  EXPECT_EQ(dump_compact(s["bySpace"]), R"({"a":1,"b":1,"personal":1})");
  EXPECT_EQ(s["needs"][0]["quiet"], true);
}

TEST(Needs, IncomingNotices) {
  Board b;
  std::string long_summary(600, 'z');
  b.board.take_incoming_notice(needs_you("s1", "i1", 5, Json{{"summary", long_summary}}));
  ASSERT_EQ(b.sunk.size(), 1u);
  EXPECT_FALSE(b.sunk[0].second);                         // never pushed again
  EXPECT_EQ(b.sunk[0].first["summary"], long_summary);    // published whole
  auto stored = b.board.find("s1");
  ASSERT_TRUE(stored);
  // The stored copy is cut from 600 bytes to 480. The notice named no space, so it is filed under
  // Personal.
  EXPECT_EQ(stored->summary.size(), 480u);
  EXPECT_TRUE(stored->tracked);
  EXPECT_EQ(dump_compact(stored->space), R"({"id":"personal","name":"Personal"})");

  b.board.take_incoming_notice(needs_you("s1", "i1", 6));  // known already
  EXPECT_EQ(b.sunk.size(), 1u);
  b.board.take_incoming_notice(needs_you("s1", "i2", 7));  // replaces a tracked need
  EXPECT_EQ(b.sunk.size(), 2u);
  EXPECT_EQ(b.board.find("s1")->item, "i2");

  b.board.put(Need{"own", "o", "approval", "", "", "", nullptr, 1, false});
  b.board.take_incoming_notice(needs_you("own", "other", 8));  // this host's own need stays
  EXPECT_EQ(b.sunk.size(), 2u);
  EXPECT_EQ(b.board.find("own")->item, "o");

  b.board.take_incoming_notice(Json{{"kind", "needs-resolved"}, {"sessionId", "own"}});
  EXPECT_TRUE(b.board.find("own"));  // not tracked: not resolved from outside
  b.board.take_incoming_notice(Json{{"kind", "needs-resolved"}, {"sessionId", "s1"}});  // no item: any item
  EXPECT_FALSE(b.board.find("s1"));
  EXPECT_EQ(b.sunk.size(), 3u);

  // A needs kind the board does not know and a request without a session are both dropped without
  // reaching the sink.
  b.board.take_incoming_notice(Json{{"kind", "needs-something"}, {"sessionId", "x"}});
  b.board.take_incoming_notice(Json{{"kind", "needs-you"}});
  EXPECT_EQ(b.sunk.size(), 3u);
}

TEST(Needs, OtherNoticesGoToScreens) {
  Board b;
  auto screen = b.notices->subscribe();
  b.board.take_incoming_notice(Json{{"id", "n1"}, {"kind", "task-failed"}});
  auto got = screen.try_recv();
  ASSERT_TRUE(got && got->value);
  EXPECT_EQ((*got->value)["id"], "n1");
}

TEST(HostNoticesTest, SameIdReachesScreensOnceAnHour) {
  Board b;
  auto screen = b.notices->subscribe();
  // Counting drains the subscription, so each call reports what arrived since the one before.
  auto count = [&] {
    int n = 0;
    while (screen.try_recv()) ++n;
    return n;
  };
  EXPECT_EQ(b.notices->publish(Json{{"id", "a"}}), 1u);
  EXPECT_EQ(b.notices->publish(Json{{"id", "a"}}), 0u);
  EXPECT_EQ(count(), 1);
  b.advance(kNoticeRepeatWindowMs + 1);
  b.notices->publish(Json{{"id", "a"}});  // still blocked: nothing purged it
  EXPECT_EQ(count(), 0);
  b.notices->publish(Json{{"id", "b"}});  // purges the old "a"
  b.notices->publish(Json{{"id", "a"}});
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace ax
