// The connection call log: what is recorded where, its caps, the file
// (a damaged one kept aside), the op that records an asked call, and the
// delivery of the queue to the stand-in relay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "team_conns/call_log_ops.hpp"
#include "team_world.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Session session_in(const std::string& team, std::string title = "Fix the build") {
  Session s;
  s.id = "00000000-0000-4000-8000-000000000001";
  s.title = std::move(title);
  s.owner = "user-1";
  if (team != "personal") s.space = SpaceRef{team, "Team " + team, team};
  return s;
}

Call call_no(int n) { return test::test_call(n, 1'800'000'000'000); }

class CallLogTest : public ::testing::Test {
 protected:
  test::TeamWorld w;
  void SetUp() override {
    w.relay.set_conns(Json{{"A", Json::object()}, {"B", Json::object()}, {"T", Json::object()}});
  }
  // Queued straight into the log, no delivery started.
  void queue(const std::string& team, const Call& call) {
    w.teams->calls().with([&](Local& local) { add_call_locked(w.teams->calls(), local, team, call, w.clock); });
  }
  Local local() { return w.teams->calls().with([](Local& l) { return l; }); }
  Json file() { return Json::parse(test::read_text(call_log_path(w.dir.path()))); }
  Json received(const std::string& team) { return w.relay.conns()["teams"][team]["calls"]; }
  void calls_answer(Json mode) {
    mode["method"] = "POST";
    mode["path"] = "^/v1/conns/T/calls$";
    w.relay.set_modes(Json::array({mode}));
  }
};

TEST_F(CallLogTest, RecordsPersonalAndTeamCallsButNoTeamCallWhileSignedOut) {
  w.run(record_connection_call(w.teams, session_in("personal", std::string(100, 'x')), "cn_00000000000000aa", "gh",
                               std::string(200, 't'), "session"));
  w.run(record_connection_call(w.teams, session_in("T"), "tc_00000000000000aa", "linear", "list", "allowed"));
  ASSERT_TRUE(test::poll_until([&] { return received("T").size() == 1; }));
  EXPECT_TRUE(test::poll_until([&] { return local().queue.empty(); }));
  const Local l = local();
  ASSERT_EQ(l.personal.size(), 1u);
  EXPECT_EQ(l.personal[0].tool, std::string(128, 't'));
  EXPECT_EQ(*l.personal[0].title, std::string(80, 'x'));
  EXPECT_EQ(l.personal[0].kind, "personal");
  EXPECT_EQ(received("T")[0]["kind"], "team");
  EXPECT_EQ(received("T")[0]["owner"], "user-1");
  EXPECT_EQ(file()["personal"].size(), 1u);

  w.sign_out();
  w.run(record_connection_call(w.teams, session_in("T"), "tc_00000000000000aa", "linear", "list", "allowed"));
  EXPECT_TRUE(local().queue.empty());
  EXPECT_EQ(file()["queue"], Json::array());
}

TEST_F(CallLogTest, PersonalCapsKeepTheNewestWithinNinetyDays) {
  w.teams->calls().with([&](Local& l) {
    for (int i = 5000; i >= 1; --i) {
      l.personal.push_back(call_no(i));
      l.personal.back().at = w.clock + i;
    }
  });
  Call c = call_no(5001);
  c.at = w.clock + 5001;
  w.teams->calls().with([&](Local& l) { add_call_locked(w.teams->calls(), l, "personal", c, w.clock + 5001); });
  Local l = local();
  ASSERT_EQ(l.personal.size(), 5000u);
  EXPECT_EQ(l.personal.front().tool, "tool-5001");
  EXPECT_EQ(l.personal.back().tool, "tool-2");
  EXPECT_EQ(file()["personal"].size(), 5000u);
  // Ninety days to the millisecond after the oldest kept call, it goes.
  const std::int64_t later = l.personal.back().at + kPersonalCallsMs;
  c = call_no(9);
  c.at = later;
  w.teams->calls().with([&](Local& x) { add_call_locked(w.teams->calls(), x, "personal", c, later); });
  EXPECT_EQ(local().personal.back().tool, "tool-3");
}

// A noted call is in the log when the note returns and reaches the file
// after it; many notes at once leave the file with all of them, newest
// first, whatever order their writes ran in.
TEST_F(CallLogTest, NotedCallsAreLoggedAtOnceAndWrittenSoonAfter) {
  const Session personal = session_in("personal");
  w.run(note_connection_call(w.teams, personal, "cn_00000000000000aa", "gh", "tool-0", "session"));
  ASSERT_EQ(local().personal.size(), 1u);
  EXPECT_TRUE(test::poll_until([&] { return read_call_log(w.dir.path()).local.personal.size() == 1; }));

  std::vector<std::thread> noting;
  for (int t = 0; t < 4; ++t)
    noting.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        w.run(note_connection_call(w.teams, personal, "cn_00000000000000aa", "gh",
                                   "tool-" + std::to_string(1 + t * 25 + i), "session"));
    });
  for (auto& t : noting) t.join();
  ASSERT_EQ(local().personal.size(), 101u);
  const std::string newest = local().personal.front().tool;
  ASSERT_TRUE(test::poll_until([&] {
    const Local kept = read_call_log(w.dir.path()).local;
    return kept.personal.size() == 101u && kept.personal.front().tool == newest;
  }));
}

// A note never waits for the log's lock, which a write of the whole file
// holds: the hook's answer does not wait behind another call's write.
TEST_F(CallLogTest, ANoteDoesNotWaitForTheLogsLock) {
  std::atomic<bool> holding{false}, release{false}, let_go{false};
  std::thread writer([&] {
    w.teams->calls().with([&](Local&) {
      holding = true;
      for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);
      let_go = true;
    });
  });
  while (!holding) std::this_thread::yield();
  w.run(note_connection_call(w.teams, session_in("personal"), "cn_00000000000000aa", "gh", "tool-1", "session"));
  EXPECT_FALSE(let_go.load()) << "the note waited for the lock";
  release = true;
  writer.join();
  ASSERT_EQ(local().personal.size(), 1u);
  EXPECT_EQ(local().personal[0].tool, "tool-1");
  EXPECT_TRUE(test::poll_until([&] { return read_call_log(w.dir.path()).local.personal.size() == 1; }));
}

// The write a stop makes: only when something was done to the log since
// its last write, and then of the log as it stands.
TEST_F(CallLogTest, SaveIfChangedWritesOnlyAChangedLog) {
  CallLog& log = w.teams->calls();
  log.with([&](Local& l) { add_call_locked(log, l, "personal", call_no(1), w.clock); });
  const fs::path path = call_log_path(w.dir.path());
  test::write_text(path, "left alone");
  log.save_if_changed();
  EXPECT_EQ(test::read_text(path), "left alone");
  log.with([&](Local& l) { l.personal.push_back(call_no(2)); });
  log.save_if_changed();
  EXPECT_EQ(read_call_log(w.dir.path()).local.personal.size(), 2u);
  test::write_text(path, "left alone");
  log.save_if_changed();
  EXPECT_EQ(test::read_text(path), "left alone");
}

TEST_F(CallLogTest, TeamsAreDeliveredInByteOrderEachInQueueOrder) {
  queue("B", call_no(1));
  queue("A", call_no(2));
  queue("B", call_no(3));
  w.run(deliver_team_calls(w.teams));
  auto posts = w.requests_to("POST", "/v1/conns/");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["path"], "/v1/conns/A/calls");
  EXPECT_EQ(posts[1]["path"], "/v1/conns/B/calls");
  ASSERT_EQ(received("B").size(), 2u);
  EXPECT_EQ(received("B")[0]["tool"], "tool-1");
  EXPECT_EQ(received("B")[1]["tool"], "tool-3");
  EXPECT_TRUE(local().queue.empty());
  EXPECT_EQ(file()["queue"], Json::array());
}

TEST_F(CallLogTest, AFailedBatchKeepsItAndEverythingAfterIt) {
  for (int i = 0; i < 250; ++i) queue("T", call_no(i));
  calls_answer(Json{{"skip", 1}, {"status", 500}, {"times", 1}});
  w.run(deliver_team_calls(w.teams));
  EXPECT_EQ(w.requests_to("POST", "/v1/conns/T/calls").size(), 2u);
  ASSERT_EQ(local().queue.size(), 150u);
  EXPECT_EQ(local().queue.front().second.tool, "tool-100");
  EXPECT_EQ(received("T").size(), 100u);
  EXPECT_EQ(file()["queue"].size(), 150u);
  w.run(deliver_team_calls(w.teams));
  EXPECT_TRUE(local().queue.empty());
  EXPECT_EQ(received("T").size(), 250u);
  EXPECT_EQ(received("T")[249]["tool"], "tool-249");
}

TEST_F(CallLogTest, ARefusedOrGoneTeamDoesNotBlockTheQueue) {
  queue("T", call_no(1));
  calls_answer(Json{{"status", 404}});
  w.run(deliver_team_calls(w.teams));
  EXPECT_TRUE(local().queue.empty());
  w.run(deliver_team_calls(w.teams));
  EXPECT_EQ(w.requests_to("POST", "/v1/conns/T/calls").size(), 1u);
}

TEST_F(CallLogTest, ACallRecordedDuringADeliveryStays) {
  queue("T", call_no(1));
  calls_answer(Json{{"delayMs", 1500}});
  auto delivery = w.io.start(deliver_team_calls(w.teams));
  ASSERT_TRUE(test::poll_until([&] { return !w.requests_to("POST", "/v1/conns/T/calls").empty(); }));
  // The same call again: only the delivered one leaves.
  queue("T", call_no(1));
  delivery.get();
  ASSERT_EQ(local().queue.size(), 1u);
  EXPECT_EQ(received("T").size(), 1u);
}

// A team service that does not answer: the calls recorded meanwhile wait
// in the log for the one more pass the running delivery owes them, and no
// delivery task waits behind another; personal calls start none.
TEST_F(CallLogTest, AHangingServiceKeepsOneDeliveryAndTheCallsInTheLog) {
  calls_answer(Json{{"hold", "service"}});
  w.run(record_connection_call(w.teams, session_in("T"), "tc_00000000000000aa", "linear", "first", "allowed"));
  ASSERT_TRUE(test::poll_until([&] { return !w.requests_to("POST", "/v1/conns/T/calls").empty(); }));
  for (int i = 0; i < 20; ++i) {
    w.run(record_connection_call(w.teams, session_in("T"), "tc_00000000000000aa", "linear", "t" + std::to_string(i),
                                 "allowed"));
    w.run(record_connection_call(w.teams, session_in("personal"), "cn_00000000000000aa", "gh", "p", "session"));
  }
  EXPECT_EQ(w.teams->calls().delivery_lock().waiting(), 0u);
  EXPECT_EQ(local().queue.size(), 21u);
  // The owed pass takes the twenty at once when the service answers again.
  w.relay.release("service");
  ASSERT_TRUE(test::poll_until([&] { return local().queue.empty(); }));
  EXPECT_EQ(received("T").size(), 21u);
  EXPECT_EQ(w.requests_to("POST", "/v1/conns/T/calls").size(), 2u);
  EXPECT_TRUE(test::poll_until([&] { return !w.teams->calls().delivery_gate().running(); }));
}

TEST_F(CallLogTest, AskedCallsOfTeamConnectionsOnly) {
  auto personal = w.run(answer_connection_log(
      w.teams, session_in("T"),
      Json{{"decision", "asked-allowed"}, {"connection", "cn_00000000000000aa"}, {"server", "gh"}, {"tool", "t"}}));
  EXPECT_EQ(personal, Json::parse(R"({"ok":false})"));
  auto other = w.run(answer_connection_log(
      w.teams, session_in("T"), Json{{"decision", "allowed"}, {"connection", "tc_00000000000000aa"}}));
  EXPECT_EQ(other, Json::parse(R"({"ok":false})"));
  EXPECT_TRUE(local().queue.empty());
  auto asked = w.run(answer_connection_log(
      w.teams, session_in("T"),
      Json{{"decision", "asked-denied"}, {"connection", "tc_00000000000000aa"}, {"server", "linear"}, {"tool", "t"}}));
  EXPECT_EQ(asked, Json::parse(R"({"ok":true})"));
  ASSERT_TRUE(test::poll_until([&] { return received("T").size() == 1; }));
  EXPECT_EQ(received("T")[0]["decision"], "asked-denied");
}

// A file whose read did not finish at the start (a link in place of its
// folder):
// no write goes over it while it still does not read, and the log names
// it; the first write after it reads joins what it held to the run's
// calls, the stored personal ones after the run's and the stored queue
// before, each list within its cap; the teams seen this run stay. Both
// writes, the one under the log's lock and the one of noted calls.
TEST(CallLogFile, AFileThatDidNotReadAtTheStartIsJoinedAtTheNextWrite) {
  for (const bool noted : {false, true}) {
    SCOPED_TRACE(noted);
    test::TempDir dir;
    set_data_folder(dir.path());
    const fs::path path = call_log_path(dir.path());
    const fs::path real = dir / "elsewhere";
    fs::create_directories(real);
    Local stored;
    for (int i = 0; i < 3; ++i) stored.personal.insert(stored.personal.begin(), call_no(i));
    for (int i = 0; i < static_cast<int>(kCallLogCap); ++i) stored.queue.emplace_back("T", call_no(i));
    stored.teams = std::vector<std::string>{"T", "B"};
    const std::string text = call_log_text(stored);
    test::write_text(real / path.filename(), text);
    fs::create_directory_symlink(real, path.parent_path());

    auto log = open_call_log(dir.path());
    ASSERT_TRUE(log->not_read());
    EXPECT_NE(log->not_read()->find(path.parent_path().string() + " is a link"), std::string::npos) << *log->not_read();
    auto add = [&](const std::string& space, int n) {
      if (noted) {
        log->note(space, call_no(n), call_no(n).at);
        log->save_if_changed();
      } else {
        log->with([&](Local& l) { add_call_locked(*log, l, space, call_no(n), call_no(n).at); });
      }
    };
    add("personal", 10);
    // After the stored ones: a call the same in every field as a stored
    // one is that one, and not joined twice.
    add("T", static_cast<int>(kCallLogCap) + 10);
    log->with([](Local& l) { l.teams = std::vector<std::string>{"T"}; });
    EXPECT_EQ(test::read_text(real / path.filename()), text);
    EXPECT_TRUE(log->not_read());

    fs::remove(path.parent_path());
    fs::rename(real, path.parent_path());
    add("personal", 11);
    EXPECT_FALSE(log->not_read());
    const Local joined = read_call_log(dir.path()).local;
    EXPECT_EQ(joined, log->with([](Local& l) { return l; }));
    std::vector<std::string> personal;
    for (const Call& c : joined.personal) personal.push_back(c.tool);
    EXPECT_EQ(personal, (std::vector<std::string>{"tool-11", "tool-10", "tool-2", "tool-1", "tool-0"}));
    ASSERT_EQ(joined.queue.size(), kCallLogCap);
    EXPECT_EQ(joined.queue.front().second.tool, "tool-1");  // the oldest stored one went
    EXPECT_EQ(joined.queue.back().second.tool, "tool-" + std::to_string(kCallLogCap + 10));
    EXPECT_EQ(joined.teams, (std::vector<std::string>{"T"}));
  }
}

TEST(CallLogFile, ADamagedFileIsKeptAsideNeverReplaced) {
  test::TempDir dir;
  const fs::path path = call_log_path(dir.path());
  fs::create_directories(path.parent_path());
  for (const char* damage : {"{\"queue\":[[\"T\",", "[1,2]", R"({"queue":[["T",{"at":"soon"}]]})"}) {
    test::write_text(path, damage);
    auto log = open_call_log(dir.path());
    EXPECT_FALSE(fs::exists(path)) << damage;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with("calls.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << damage;
    EXPECT_EQ(test::read_text(aside[0]), damage);
    fs::remove(aside[0]);
    log->with([&](Local& l) {
      l.personal.push_back(call_no(1));
      log->save_locked(l);
    });
    EXPECT_EQ(read_call_log(dir.path()).local.personal.size(), 1u);
    fs::remove(path);
  }
  // A missing file is no damage: nothing is moved, nothing written yet.
  auto fresh = open_call_log(dir.path());
  EXPECT_FALSE(fs::exists(path));
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("calls.unreadable-"));
}

}  // namespace
}  // namespace ax
