// The debounced refresh of the screens' session lists, on a clock the test
// drives; the list read from the sessions' fields beside the list read from
// their records.
#include "vq/session_list.hpp"

#include <mutex>
#include <numeric>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "common/time_text.hpp"
#include "hubs/session_hubs.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "store/session_listing.hpp"
#include "store/session_rows.hpp"
#include "support/io_threads.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// Polls a condition for up to 30 s.
template <class F>
bool eventually(F condition) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

struct DrivenRefresh {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  Watch<std::int64_t> clock{0};
  std::mutex mu;
  std::vector<std::string> refreshed;
  std::shared_ptr<VqState> vq;

  DrivenRefresh() {
    VqStateDeps deps;
    deps.ex = io.get_executor();
    deps.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      const std::int64_t until = clock.get() + d.count();
      co_await clock.wait_until([until](std::int64_t now) { return now >= until; });
    };
    deps.refresh_lists = [this](const std::string& name) {
      std::lock_guard lock(mu);
      refreshed.push_back(name);
    };
    vq = std::make_shared<VqState>(std::move(deps));
    runner = std::thread([this] { io.run(); });
  }
  ~DrivenRefresh() {
    clock.set(1'000'000'000);
    work.reset();
    runner.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return refreshed;
  }
  // Schedules and waits until the new refresh sleeps on the clock.
  void schedule(std::optional<std::string> name, std::size_t sleeping_after) {
    schedule_session_list_refresh(vq, std::move(name));
    ASSERT_TRUE(eventually([&] { return clock.waiter_count() == sleeping_after; }));
  }
  void advance_to(std::int64_t t, std::size_t sleeping_after) {
    clock.set(t);
    ASSERT_TRUE(eventually([&] { return clock.waiter_count() == sleeping_after; }));
  }
};

TEST(SessionListRefresh, ABurstForOneSpaceIsOneRefreshAfterTheLast) {
  DrivenRefresh r;
  r.schedule("t-1", 1);
  r.advance_to(100, 1);
  r.schedule("t-1", 2);
  r.advance_to(200, 2);
  r.schedule("t-1", 3);
  // Another space in between has a refresh of its own.
  r.schedule("t-2", 4);
  r.schedule(std::nullopt, 5);
  // 300 ms after the first two requests: they were followed by others.
  r.advance_to(450, 3);
  EXPECT_TRUE(r.seen().empty());
  r.advance_to(499, 3);
  EXPECT_TRUE(r.seen().empty());
  r.advance_to(500, 0);
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 3; }));
  auto seen = r.seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"*", "t-1", "t-2"}));
  // A request after the refresh is a refresh of its own.
  r.schedule("t-1", 1);
  r.advance_to(800, 0);
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 4; }));
  EXPECT_EQ(r.seen().back(), "t-1");
}

// A store of sessions of every shape a list meets, and the list service
// over it with hubs, waits and the model profiles.
struct ListRig {
  test::TempDir dir;
  test::IoThreads io{1};
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "here");
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(StartSettings{}, "token");
  std::shared_ptr<SessionHubs> hubs = std::make_shared<SessionHubs>(io.executor());
  std::shared_ptr<VqState> vq;
  std::int64_t now = now_ms();

  ListRig() {
    test::write_test_models(dir.path(), "http://127.0.0.1:9/api");
    state->hub.set(hubs);
    state->waits.set(std::make_shared<WaitsDescriber>([](const std::string& id) -> std::optional<Json> {
      if (id == "s-waits") return Json{{"armed", 2}, {"next", "at nine"}};
      return std::nullopt;
    }));
    VqStateDeps deps;
    deps.store = store;
    deps.device_id = "here";
    deps.shared = state;
    deps.ex = io.executor();
    deps.models = make_models_store(dir.path(), FileKeyStore{dir / "model-keys.json"});
    vq = std::make_shared<VqState>(std::move(deps));
  }
  // A record written as it stands (its members in their order).
  void put(const Json& record, std::string id = {}) {
    if (id.empty()) id = record.value("id", "");
    put_session_row(*store, id, record, 1, "here", false, true);
  }
  std::string list(const AccountSnapshot& account, const SessionListQuery& query, SessionListRoad road) {
    auto listed = list_space_sessions(*vq, account, query, road);
    EXPECT_TRUE(listed.has_value()) << listed.error().message;
    return listed.value_or("");
  }
  // Which of the listed sessions the list writes from their listing text.
  std::map<std::string, bool> from_text() {
    std::map<std::string, bool> out;
    auto every = [](const SessionListing& l) {
      std::vector<std::size_t> all(l.size());
      std::iota(all.begin(), all.end(), std::size_t{0});
      return all;
    };
    auto note = [&](const SessionListing& l, std::size_t i, const ListedText& text) {
      out[std::string(l.text(i, SessionBrief::id))] = text.text.has_value();
    };
    EXPECT_TRUE(read_session_listing(*store, ListingSource::fields, every, note).has_value());
    return out;
  }
};

TEST(SessionListRoads, TheFieldsGiveTheListTheRecordsGiveByteForByte) {
  ListRig rig;
  Machine box;
  box.id = "m-box";
  box.name = "Build box";
  box.kind = "ssh";
  box.created_at = 1;
  put_machine_row(*rig.store, box, false);
  const std::int64_t t = rig.now;
  const Json choice{{"profile", "default"}, {"model", "opus"}, {"effort", "high"}, {"permissionMode", "default"}};
  // As the host writes them.
  for (int i = 0; i < 5; ++i)
    create_session_record(*rig.store, {{"title", "Plain " + std::to_string(i)}, {"machineId", i % 2 ? "m-box" : "m-gone"},
                                       {"folder", "/home/mia/p"}, {"choice", choice}, {"identity", "Mia"},
                                       {"lastActivityAt", t - i}, {"preview", "last words"}});
  // Members in another order, texts that need escapes, the members the
  // item sets and the one it leaves out, first, inside and last.
  rig.put(Json::parse(R"({"owner":"u-me","id":"s-shuffled","status":"idle","title":"Quote \" and \\ and \u0001 and é and 🎉",)"
                      R"("lastActivityAt":)" + std::to_string(t - 9) + R"(,"createdAt":5,"space":null,)"
                      R"("choice":{"profile":"claude","model":"default","effort":"default","permissionMode":"plan"},)"
                      R"("titleAuto":false,"folder":"/tmp","profileLabel":"Kept label"})"));
  rig.put(Json::parse(R"({"id":"s-owner-last","title":"Owner last","lastActivityAt":)" + std::to_string(t - 8) +
                      R"(,"owner":"u-me"})"));
  // Members the record's reader does not know (one of them a member the
  // item sets): the record is read whole.
  rig.put(Json::parse(R"({"zz":[1,{"a":null}],"id":"s-odd","status":"idle","machineName":"stale","title":"Odd",)"
                      R"("lastActivityAt":)" + std::to_string(t - 10) + R"(,"owner":"u-me","x-note":{"kept":true}})"));
  // Values the fields read leniently: the listing keeps the record's own
  // text of each member it does not set.
  rig.put(Json::parse(R"({"id":"s-lenient","title":42,"createdAt":1.5,"pinnedAt":"soon","lastActivityAt":)" +
                      std::to_string(t - 11) + R"(,"choice":{"model":"sonnet","extra":1},"space":"personal"})"));
  // Team spaces: one the person is in, one the person has left.
  rig.put(Json{{"id", "s-team"}, {"space", {{"id", "t-1"}, {"name", "Team One"}, {"slug", "one"}}}, {"title", "In a team"},
               {"lastActivityAt", t - 12}});
  rig.put(Json{{"id", "s-left"}, {"space", {{"id", "t-old"}, {"name", "Old team"}, {"slug", "old"}}}, {"title", "Left"},
               {"lastActivityAt", t - 13}});
  // Archived, pinned, handed over, of another person, with a seed and
  // connections.
  rig.put(Json{{"id", "s-archived"}, {"title", "Archived"}, {"archivedAt", t}, {"archivedBy", "me"}, {"lastActivityAt", t - 14}});
  rig.put(Json{{"id", "s-pinned"}, {"title", "Pinned"}, {"pinnedAt", t}, {"lastActivityAt", t - 15}});
  rig.put(Json{{"id", "s-handed"}, {"title", "Handed"}, {"handedOverBy", {{"name", "Ann"}, {"email", nullptr}, {"at", 3}}},
               {"handovers", Json::array({Json{{"to", "Bo"}}})}, {"seed", "Go on"}, {"connections", {{"GITHUB", "c-1"}}},
               {"lastActivityAt", t - 16}});
  rig.put(Json{{"id", "s-theirs"}, {"title", "Theirs"}, {"owner", "u-other"}, {"lastActivityAt", t - 17}});
  // A record in its list form (no item shows it: it is no object), one
  // that does not read, a tombstone.
  rig.put(Json::array({"s-array", nullptr, "Array title"}), "s-array");
  rig.put(Json{{"id", "s-unreadable"}, {"titleAuto", "yes"}});
  put_session_row(*rig.store, "s-gone", Json{{"id", "s-gone"}}, 2, "here", true, true);
  // What the item adds: waits, a driver and the reach of a hub, patches and
  // tasks.
  rig.put(Json{{"id", "s-waits"}, {"title", "Waits"}, {"status", "idle"}, {"lastActivityAt", t - 18}});
  auto hub = rig.hubs->get_or_make_session_hub("s-pinned");
  hub->set_run_state("busy", Json{{"device", "phone-1"}, {"name", "Phone"}}, nullptr, std::nullopt);
  hub->set_reachable(false);
  put_store_kv(*rig.store, "patch.s-odd", "diff --git a b");
  put_store_kv(*rig.store, "patch.s-handed", "");
  StoredTasks tasks;
  for (std::string state : {"running", "failed"}) {
    SessionTask task;
    task.id = "task-" + state;
    task.kind = "shell";
    task.name = state;
    task.state = state;
    task.started_at = 1;
    tasks.tasks.push_back(task);
  }
  put_store_kv(*rig.store, stored_tasks_key("s-team"), dump_compact(stored_tasks_json(tasks)));

  // The plain and lenient records list from their fields; one with members
  // the reader does not know from its text.
  std::map<std::string, bool> from_fields = rig.from_text();
  EXPECT_TRUE(from_fields["s-shuffled"]);
  EXPECT_TRUE(from_fields["s-owner-last"]);
  EXPECT_TRUE(from_fields["s-handed"]);
  EXPECT_FALSE(from_fields.contains("s-array"));
  EXPECT_FALSE(from_fields["s-odd"]);
  EXPECT_TRUE(from_fields["s-lenient"]);
  EXPECT_FALSE(from_fields.contains("s-unreadable"));
  EXPECT_FALSE(from_fields.contains("s-gone"));

  AccountSnapshot nobody;
  AccountSnapshot me{"u-me", Json::array({Json{{"id", "t-1"}}})};
  const std::vector<std::pair<AccountSnapshot, SessionListQuery>> asks = {
      {nobody, {}},
      {me, {}},
      {me, {"archived", std::nullopt, std::nullopt}},
      {me, {"active", std::nullopt, std::string("t-1")}},
      {me, {"active", std::nullopt, std::string("former")}},
      {me, {"active", std::string("plain"), std::string("personal")}},
  };
  auto compare = [&](const std::string& when) {
    for (const auto& [account, query] : asks) {
      std::string fields = rig.list(account, query, SessionListRoad::fields);
      std::string records = rig.list(account, query, SessionListRoad::records);
      EXPECT_EQ(fields, records) << when << ": " << account.user_id << " " << query.view << " "
                                 << query.space.value_or("-");
      auto parsed = parse_lenient(fields);
      ASSERT_TRUE(parsed && parsed->is_object()) << fields;
    }
  };
  compare("every row with fields");
  auto listed = Json::parse(rig.list(me, {}, SessionListRoad::fields));
  std::vector<std::string> ids;
  for (const Json& item : listed["sessions"]) ids.push_back(item.value("id", "?"));
  EXPECT_EQ(ids.size(), 12u) << listed.dump();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "?"), 0) << listed.dump();
  EXPECT_EQ(listed["sessions"][0].value("status", ""), "idle");

  // Rows another program wrote without fields list from their texts.
  {
    auto c = rig.store->lock_db();
    ASSERT_TRUE(c.db.exec("DELETE FROM session_fields WHERE session IN ('s-shuffled', 's-handed')"));
  }
  compare("two rows without fields");

  // A long list whose machines, profiles, spaces, owners, patches and tasks
  // change from item to item (the list asks the last item's profile first),
  // many sharing a time with items far apart.
  {
    auto c = rig.store->lock_db();
    ASSERT_TRUE(c.db.exec("BEGIN"));
  }
  const Json plan{{"profile", "claude"}, {"model", "default"}, {"effort", "default"}, {"permissionMode", "plan"}};
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) {
    Json rec{{"title", "Many " + std::to_string(i)}, {"machineId", i % 3 ? "m-box" : "m-gone"}, {"folder", "/w"},
             {"choice", i % 2 ? choice : plan}, {"lastActivityAt", t - 100 - i % 150}};
    if (i % 5 == 0) rec["owner"] = "u-me";
    if (i % 11 == 0) rec["space"] = {{"id", "t-1"}, {"name", "Team One"}, {"slug", "one"}};
    many.push_back(create_session_record(*rig.store, rec).id);
  }
  {
    auto c = rig.store->lock_db();
    ASSERT_TRUE(c.db.exec("COMMIT"));
  }
  for (std::size_t i = 0; i < many.size(); i += 7) put_store_kv(*rig.store, "patch." + many[i], i % 2 ? "" : "diff");
  for (std::size_t i = 0; i < many.size(); i += 13)
    put_store_kv(*rig.store, stored_tasks_key(many[i]), dump_compact(stored_tasks_json(tasks)));
  compare("400 sessions more");
}

}  // namespace
}  // namespace ax
