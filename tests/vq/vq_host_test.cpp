// The /api/vq/ routes of the built host over HTTP.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "common/encoding.hpp"
#include "common/time_text.hpp"
#include "store/machine_rows.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/sqlite.hpp"
#include "tasks/stored_tasks.hpp"
#include "support/screen_socket.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

constexpr const char* kMine = "11111111-2222-4333-8444-000000000001";
constexpr const char* kForeign = "11111111-2222-4333-8444-000000000002";
constexpr const char* kLeftTeam = "11111111-2222-4333-8444-000000000003";

Json team(const std::string& id, const std::string& name) {
  return Json{{"id", id}, {"name", name}, {"slug", id}};
}

TEST(VqOnTheHost, AccessIsCheckedBeforeAnyRoute) {
  test::VqHost h;
  {
    auto store = h.store();
    std::int64_t now = now_ms();
    create_session_record(*store, Json{{"id", kMine}, {"owner", "u-1"}, {"lastActivityAt", now}});
    create_session_record(*store, Json{{"id", kForeign}, {"owner", "u-2"}, {"lastActivityAt", now}});
    create_session_record(*store, Json{{"id", kLeftTeam},
                                       {"owner", "u-1"},
                                       {"space", team("t-old", "Old Crew")},
                                       {"lastActivityAt", now}});
  }
  h.sign_in("u-1", Json::array({team("t-now", "Now Crew")}));
  h.start();

  const std::string foreign = std::string("/api/vq/sessions/") + kForeign;
  // A foreign owner's session is not found, whatever the route (even a
  // row that does not exist).
  for (auto [method, tail] : {std::pair{"GET", ""}, std::pair{"DELETE", "/x"}, std::pair{"POST", "/messages"},
                              std::pair{"PATCH", "/connections"}}) {
    auto a = h.call(method, foreign + tail, method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(a.status, 404) << method << tail;
    EXPECT_EQ(dump_compact(a.body), R"({"error":"not_found"})") << method << tail;
  }
  // The person's own session passes and reaches the table.
  auto own = h.call("DELETE", std::string("/api/vq/sessions/") + kMine + "/x", "{}");
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(dump_compact(own.body), R"({"error":"no_route"})");
  auto refused = h.call("PATCH", std::string("/api/vq/sessions/") + kMine + "/connections", "{}");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(dump_compact(refused.body), R"({"error":"method"})");

  // A change to a left team's session is refused, naming the team twice;
  // reading and deleting it go on.
  const std::string left = std::string("/api/vq/sessions/") + kLeftTeam;
  auto change = h.call("POST", left + "/messages", R"({"text":"hi"})");
  EXPECT_EQ(change.status, 409);
  EXPECT_EQ(change.body["error"], "former_team");
  EXPECT_EQ(change.body["message"],
            "You're no longer in Old Crew (or Old Crew no longer gives you Pelorcast): this session is read-only. "
            "Read it, or delete it when you no longer need it.");
  EXPECT_NE(h.call("DELETE", left).status, 409);
  EXPECT_NE(h.call("POST", left + "/details", "{}").status, 409);
  // An unknown session passes the check; its route answers for it.
  auto unknown = h.call("POST", "/api/vq/sessions/" + std::string(36, '-') + "/messages/x", "{}");
  EXPECT_EQ(dump_compact(unknown.body), R"({"error":"no_route"})");
}

TEST(VqOnTheHost, TheSweepRowExistsOnlyInTestModeAndSyncRowsAnswer) {
  for (bool test_mode : {false, true}) {
    test::VqHost h;
    std::map<std::string, std::string> env;
    if (test_mode) env["PELORCAST_TEST"] = "1";
    else env["PELORCAST_TEST"] = "yes";
    h.start(env);
    auto sweep = h.call("POST", "/api/vq/sweep", "{}");
    if (test_mode) {
      EXPECT_EQ(sweep.status, 200);
      EXPECT_EQ(dump_compact(sweep.body), R"({"archived":[],"deleted":[]})");
    } else {
      EXPECT_EQ(sweep.status, 404);
      EXPECT_EQ(dump_compact(sweep.body), R"({"error":"no_route"})");
    }
    // Sync starts with the host: its rows answer (signed out here).
    for (auto [method, path] : {std::pair{"GET", "/api/vq/sync"}, std::pair{"POST", "/api/vq/sync/now"}}) {
      auto a = h.call(method, path, method == std::string("GET") ? "" : "{}");
      EXPECT_EQ(a.status, 200) << path;
      EXPECT_EQ(a.body["enabled"], true) << path;
      EXPECT_EQ(a.body["signedIn"], false) << path;
    }
    auto key = h.call("GET", "/api/vq/sync/key");
    EXPECT_EQ(key.status, 200);
    EXPECT_TRUE(key.body["key"].is_string());
    EXPECT_EQ(key.body["user"], nullptr);
    // The hand-over component starts with the host: signed out, its inbox
    // is empty.
    auto inbox = h.call("GET", "/api/vq/handovers");
    EXPECT_EQ(inbox.status, 200);
    EXPECT_EQ(dump_compact(inbox.body), R"({"offers":[],"sent":[],"pending":0,"signedIn":false})");
  }
}

std::string id_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "22222222-3333-4444-8555-%012d", n);
  return buf;
}

std::vector<std::string> listed_ids(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& item : answer["sessions"]) out.push_back(item["id"]);
  return out;
}

TEST(VqOnTheHost, TheSessionListOfASpace) {
  test::VqHost h;
  const std::int64_t now = now_ms();
  Machine here;
  {
    auto store = h.store();
    here = ensure_local_machine(*store, std::nullopt);
    auto make = [&](int n, Json fields) {
      fields["id"] = id_of(n);
      if (!fields.contains("lastActivityAt")) fields["lastActivityAt"] = now - 1000 * n;
      create_session_record(*store, fields);
    };
    make(1, Json{{"title", "Personal newest"}, {"owner", "u-1"}, {"machineId", here.id}});
    make(2, Json{{"title", "Gone machine"}, {"owner", "u-1"}, {"machineId", "ssh-gone"}, {"lastActivityAt", now - 5000}});
    make(3, Json{{"title", "Same time A"}, {"owner", "u-1"}, {"lastActivityAt", now - 5000}});
    make(4, Json{{"title", "Team now"}, {"owner", "u-1"}, {"space", team("t-now", "Now Crew")}});
    make(5, Json{{"title", "Left 1"}, {"owner", "u-1"}, {"space", team("t-old", "Old Crew")}});
    make(6, Json{{"title", "Left 2"}, {"space", team("t-old", "Old Crew")}});
    make(7, Json{{"title", "Archived"}, {"owner", "u-1"}, {"archivedAt", now}, {"archivedBy", "you"}});
    make(8, Json{{"title", "Someone else's"}, {"owner", "u-2"}});
    make(9, Json{{"title", "Not readable"}, {"titleAuto", "no"}});
    make(10, Json{{"title", "Nobody's"}});
    append_session_entry(*store, id_of(3), {Json{{"uuid", "e1"}, {"text", "the zebra crossing"}}}, false);
  }
  h.sign_in("u-1", Json::array({team("t-now", "Now Crew")}));
  h.start();

  auto personal = h.call("GET", "/api/vq/sessions");
  ASSERT_EQ(personal.status, 200) << dump_compact(personal.body);
  // Newest first, equal times in store order; no team session, no other
  // owner's, no unreadable record, nothing archived.
  EXPECT_EQ(listed_ids(personal.body), (std::vector<std::string>{id_of(1), id_of(2), id_of(3), id_of(10)}));
  EXPECT_EQ(dump_compact(personal.body["counts"]), R"({"active":4,"archived":1})");
  EXPECT_EQ(dump_compact(personal.body["retention"]),
            R"({"archiveAfterDays":7,"deleteAfterDays":60,"pinnedDeleteAfterDays":90})");
  // Two sessions of the left team, one entry.
  EXPECT_EQ(dump_compact(personal.body["formerTeams"]), R"([{"name":"Old Crew","sessions":2}])");
  for (const Json& item : personal.body["sessions"]) {
    EXPECT_FALSE(item.contains("owner")) << dump_compact(item);
    EXPECT_EQ(item["former"], false);
    EXPECT_EQ(item["live"], nullptr);
  }
  EXPECT_EQ(personal.body["sessions"][0]["machineName"], here.name);
  EXPECT_EQ(personal.body["sessions"][0]["machineKind"], "local");
  EXPECT_EQ(personal.body["sessions"][1]["machineName"], "A machine");
  EXPECT_EQ(personal.body["sessions"][1]["machineKind"], nullptr);

  EXPECT_EQ(listed_ids(h.call("GET", "/api/vq/sessions?view=archived").body), (std::vector<std::string>{id_of(7)}));
  EXPECT_EQ(listed_ids(h.call("GET", "/api/vq/sessions?view=active&space=personal&q=zebra").body),
            (std::vector<std::string>{id_of(3)}));
  EXPECT_EQ(listed_ids(h.call("GET", "/api/vq/sessions?q=Personal").body), (std::vector<std::string>{id_of(1)}));
  auto team_now = h.call("GET", "/api/vq/sessions?space=t-now");
  EXPECT_EQ(listed_ids(team_now.body), (std::vector<std::string>{id_of(4)}));
  EXPECT_EQ(dump_compact(team_now.body["counts"]), R"({"active":1,"archived":0})");
  auto former = h.call("GET", "/api/vq/sessions?space=former");
  EXPECT_EQ(listed_ids(former.body), (std::vector<std::string>{id_of(5), id_of(6)}));
  for (const Json& item : former.body["sessions"]) EXPECT_EQ(item["former"], true);

  // The ownerless sessions listed while u-1 was signed in are u-1's now.
  std::filesystem::remove(h.data / "teams.json");
  h.sign_in("u-2");
  auto other = h.call("GET", "/api/vq/sessions");
  EXPECT_EQ(listed_ids(other.body), (std::vector<std::string>{id_of(8)}));
  // Teams unknown: nothing counts as a former team.
  EXPECT_EQ(dump_compact(other.body["formerTeams"]), "[]");
  std::filesystem::remove(h.data / "account.json");
  EXPECT_TRUE(listed_ids(h.call("GET", "/api/vq/sessions").body).empty());
}

// The list item of `id` in a list answer; null when it is not listed.
Json listed_item(const Json& answer, const std::string& id) {
  for (const Json& item : answer["sessions"])
    if (item.value("id", "") == id) return item;
  return nullptr;
}

// Another program writes a session's record whole (a repair through SQLite,
// a restore that brings its own listing column back): the list shows the
// record as it is now, before a restart and after it, in the one form a
// session's own answer has.
TEST(VqOnTheHost, ARecordAnotherProgramWritesWholeIsWhatTheListShows) {
  test::VqHost h;
  const std::int64_t now = now_ms();
  const std::string id = id_of(1);
  std::string listing_then;
  {
    auto store = h.store();
    create_session_record(*store, Json{{"id", id}, {"title", "Before"}, {"preview", "Before words"}, {"lastActivityAt", now}});
    auto c = store->lock_db();
    Statement s = c.db.prepare("SELECT listing FROM sessions WHERE id = ?");
    s.bind_text(1, id);
    ASSERT_EQ(s.step(), Statement::Step::row);
    listing_then = s.column_text(0).value_or("");
  }
  h.start();
  // The record as the other program writes it: its own field clock, a new
  // title and preview.
  auto record = [&](const std::string& title) {
    return dump_compact(Json{{"id", id},      {"title", title},           {"titleAuto", false}, {"status", "idle"},
                             {"preview", title + " words"}, {"lastActivityAt", now},
                             {"clock", {{"title", {90, "dev-other"}}, {"preview", {90, "dev-other"}}}}});
  };
  struct Write {
    std::string name;
    std::string sql;  // ?1 the record, ?2 the id; a third parameter the listing text the row had
  };
  const std::vector<Write> writes = {
      {"a repair sets the record", "UPDATE sessions SET data = ?1 WHERE id = ?2"},
      {"a restore writes the row with its listing column",
       "INSERT OR REPLACE INTO sessions (id, data, lamport, device, deleted, dirty, listing) "
       "VALUES (?2, ?1, 90, 'dev-other', 0, 0, ?3)"},
  };
  auto other = SqliteDb::open(h.data / "sessions.db", "another program");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));
  // The list's item and the session's own answer: the same object, without
  // the owner or the sync's clock.
  auto shown = [&](const std::string& when) -> std::string {
    auto list = h.call("GET", "/api/vq/sessions");
    auto own = h.call("GET", "/api/vq/sessions/" + id);
    EXPECT_EQ(list.status, 200) << when;
    EXPECT_EQ(own.status, 200) << when;
    const Json item = listed_item(list.body, id);
    EXPECT_EQ(dump_compact(item), dump_compact(own.body["session"])) << when;
    EXPECT_FALSE(item.contains("clock")) << when;
    EXPECT_EQ(item.value("preview", ""), item.value("title", "") + " words") << when << ": " << dump_compact(item);
    return item.value("title", "");
  };
  ASSERT_EQ(shown("at the start"), "Before");
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string title = "Written by another program " + std::to_string(i);
    Statement w = other->prepare(writes[i].sql);
    w.bind_text(1, record(title)).bind_text(2, id);
    if (writes[i].sql.find("?3") != std::string::npos) w.bind_text(3, listing_then);
    ASSERT_TRUE(w.run()) << writes[i].name;
    EXPECT_EQ(shown(writes[i].name), title) << writes[i].name;
    h.host->signal(SIGTERM);
    ASSERT_TRUE(h.host->wait_exit(std::chrono::seconds(60)).has_value());
    h.start();
    EXPECT_EQ(shown(writes[i].name + ", after a restart"), title) << writes[i].name;
  }
}

// Records other programs wrote that the screens are not shown (an object
// of 400,000 members without its row's id, one with another id, text that
// is not JSON, nesting too deep): the list and each one's own answer
// agree, leaving them out (404), whether they were there at the start or
// written while the host runs; the store keeps them as they are.
TEST(VqOnTheHost, ARecordTheListLeavesOutIsNotASessionsOwnAnswerEither) {
  test::VqHost h;
  const std::int64_t now = now_ms();
  std::string members = "{";
  for (int i = 0; i < 400000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  members += "}";
  auto damaged = [&](int n) -> std::string {
    switch (n % 4) {
      case 0: return members;
      case 1: return dump_compact(Json{{"id", id_of(99)}, {"title", "Another's"}, {"lastActivityAt", now}});
      case 2: return "{\"id\":\"" + id_of(n) + "\",\"title\":\"cut";
      default: return "{\"id\":\"" + id_of(n) + "\",\"x\":" + std::string(600, '[') + std::string(600, ']') + "}";
    }
  };
  auto insert = [&](SqliteDb& db, int n) {
    Statement w = db.prepare("INSERT INTO sessions (id, data, lamport, device, deleted, dirty) VALUES (?, ?, 1, 'd', 0, 0)");
    w.bind_all(id_of(n), damaged(n));
    return w.run();
  };
  {
    auto store = h.store();
    create_session_record(*store, Json{{"id", id_of(10)}, {"title", "Readable"}, {"lastActivityAt", now}});
    auto c = store->lock_db();
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(insert(c.db, n));
  }
  h.start();
  auto other = SqliteDb::open(h.data / "sessions.db", "another program");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "there at the start" : "written while the host runs");
    if (round == 1) {
      for (int n = 4; n < 8; ++n) ASSERT_TRUE(insert(*other, n));
    }
    auto list = h.call("GET", "/api/vq/sessions");
    ASSERT_EQ(list.status, 200);
    std::vector<std::string> ids;
    for (const Json& item : list.body["sessions"]) ids.push_back(item.value("id", "(none)"));
    EXPECT_EQ(ids, (std::vector<std::string>{id_of(10)}));
    auto own = h.call("GET", "/api/vq/sessions/" + id_of(10));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(dump_compact(listed_item(list.body, id_of(10))), dump_compact(own.body["session"]));
    for (int n = 0; n < 4 * (round + 1); ++n)
      EXPECT_EQ(h.call("GET", "/api/vq/sessions/" + id_of(n)).status, 404) << n;
  }
  for (int n = 0; n < 8; ++n) {
    Statement r = other->prepare("SELECT data FROM sessions WHERE id = ?");
    r.bind_text(1, id_of(n));
    ASSERT_EQ(r.step(), Statement::Step::row) << n;
    EXPECT_TRUE(r.column_text(0) == damaged(n)) << n;
  }
}

// The list keeps what it read between lists and reads again the sessions
// written since: after each kind of change the host makes, and another
// program's writes, the lists are those the host gives after a restart,
// when it reads the whole store.
TEST(VqOnTheHost, AfterEachChangeTheListsAreThoseOfARestartedHost) {
  test::VqHost h;
  const std::int64_t now = now_ms();
  {
    auto store = h.store();
    for (int n = 1; n <= 8; ++n)
      create_session_record(*store, Json{{"id", id_of(n)}, {"title", "Session " + std::to_string(n)},
                                         {"lastActivityAt", now - 1000 * (n % 3)}});
  }
  h.start();
  auto lists = [&](const std::string& when) {
    std::vector<std::string> out;
    for (const char* target : {"/api/vq/sessions", "/api/vq/sessions?view=archived", "/api/vq/sessions?q=Session"}) {
      auto listed = h.call("GET", target);
      EXPECT_EQ(listed.status, 200) << when << ": " << dump_compact(listed.body);
      out.push_back(dump_compact(listed.body));
    }
    return out;
  };
  auto other = SqliteDb::open(h.data / "sessions.db", "another program");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));
  auto write_elsewhere = [&](const std::string& sql, const std::string& id, const Json& record) {
    Statement w = other->prepare(sql);
    w.bind_all(dump_compact(record), id);
    return w.run() ? 200 : 500;
  };
  auto call = [&](std::string_view method, const std::string& target, const Json& body) {
    return h.call(method, target, body.is_null() ? "" : dump_compact(body)).status;
  };
  const std::string at = "/api/vq/sessions/";
  struct Change {
    std::string name;
    std::function<int()> make;
  };
  const std::vector<Change> changes = {
      {"a rename", [&] { return call("PATCH", at + id_of(1), Json{{"title", "Renamed"}}); }},
      {"a pin", [&] { return call("PATCH", at + id_of(2), Json{{"pinned", true}}); }},
      {"an archive", [&] { return call("PATCH", at + id_of(3), Json{{"archived", true}}); }},
      {"back from the archive", [&] { return call("PATCH", at + id_of(3), Json{{"archived", false}}); }},
      {"a deletion", [&] { return call("DELETE", at + id_of(4), nullptr); }},
      {"two archived at once",
       [&] { return call("POST", at + "bulk", Json{{"ids", {id_of(5), id_of(6)}}, {"action", "archive"}}); }},
      {"a record that does not read, written by another program",
       [&] {
         return write_elsewhere("UPDATE sessions SET data = ?1 WHERE id = ?2", id_of(7),
                                Json{{"id", id_of(7)}, {"titleAuto", "no"}});
       }},
      {"a session another program adds",
       [&] {
         return write_elsewhere("INSERT INTO sessions (id, data, lamport, device) VALUES (?2, ?1, 1, 'dev-other')",
                                id_of(9), Json{{"id", id_of(9)}, {"title", "From elsewhere"}, {"lastActivityAt", now}});
       }},
      {"that session renamed here", [&] { return call("PATCH", at + id_of(9), Json{{"title", "Renamed here"}}); }},
  };
  (void)lists("at the start");
  for (const Change& change : changes) {
    ASSERT_LT(change.make(), 300) << change.name;
    const std::vector<std::string> kept = lists(change.name);
    h.host->signal(SIGTERM);
    ASSERT_TRUE(h.host->wait_exit(std::chrono::seconds(60)).has_value());
    h.start();
    EXPECT_EQ(kept, lists(change.name + ", after a restart")) << change.name;
    // Listed once again: the list the next change is made beside.
    (void)lists(change.name + ", again");
  }
  const Json active = h.call("GET", "/api/vq/sessions").body;
  EXPECT_EQ(listed_item(active, id_of(1)).value("title", ""), "Renamed");
  EXPECT_EQ(listed_item(active, id_of(9)).value("title", ""), "Renamed here");
  EXPECT_TRUE(listed_item(active, id_of(4)).is_null());
  EXPECT_TRUE(listed_item(active, id_of(7)).is_null());
  EXPECT_EQ(listed_ids(h.call("GET", "/api/vq/sessions?view=archived").body),
            (std::vector<std::string>{id_of(6), id_of(5)}));
}

// The routes that act on a session take the list's rule: a record the
// list leaves out (text that is not JSON, nesting too deep, another id, a
// record that does not read as a session) is 404 for each of them, a bulk
// change does nothing to it, and it stays in the store as it was, never
// written over or deleted.
TEST(VqOnTheHost, ARecordTheListLeavesOutIsNoSessionToActOn) {
  test::VqHost h;
  const std::int64_t now = now_ms();
  auto damaged = [&](int n) -> std::string {
    switch (n) {
      case 0: return "{\"id\":\"" + id_of(n) + "\",\"title\":\"cut";
      case 1: return "{\"id\":\"" + id_of(n) + "\",\"x\":" + std::string(600, '[') + std::string(600, ']') + "}";
      case 2: return dump_compact(Json{{"id", id_of(10)}, {"title", "Another's"}, {"lastActivityAt", now}});
      default: return dump_compact(Json{{"id", id_of(n)}, {"status", 1}, {"lastActivityAt", now}});
    }
  };
  constexpr int kDamaged = 4;
  {
    auto store = h.store();
    create_session_record(*store, Json{{"id", id_of(10)}, {"title", "Readable"}, {"lastActivityAt", now}});
    auto c = store->lock_db();
    for (int n = 0; n < kDamaged; ++n) {
      Statement w = c.db.prepare("INSERT INTO sessions (id, data, lamport, device, deleted, dirty) VALUES (?, ?, 1, 'd', 0, 0)");
      w.bind_all(id_of(n), damaged(n));
      ASSERT_TRUE(w.run());
    }
  }
  h.start();
  struct Call {
    std::string method, tail, body;
  };
  const std::vector<Call> calls{
      {"PATCH", "", R"({"title":"Mine now","pinned":true})"},
      {"POST", "/messages", R"({"text":"Go on"})"},
      {"POST", "/stop", "{}"},
      {"POST", "/drive", "{}"},
      {"POST", "/release", "{}"},
      {"POST", "/agent", R"({"profile":"claude","model":"opus"})"},
      {"PUT", "/connections", R"({"connection":"c-1","on":true})"},
      {"GET", "/attachments", ""},
      {"DELETE", "", ""},
  };
  for (int n = 0; n < kDamaged; ++n) {
    for (const Call& c : calls) {
      auto answer = h.call(c.method, "/api/vq/sessions/" + id_of(n) + c.tail, c.body);
      EXPECT_EQ(answer.status, 404) << n << " " << c.method << " " << c.tail << ": " << answer.body;
    }
  }
  std::vector<std::string> ids;
  for (int n = 0; n < kDamaged; ++n) ids.push_back(id_of(n));
  for (const char* action : {"pin", "archive", "delete"})
    EXPECT_EQ(h.call("POST", "/api/vq/sessions/bulk", dump_compact(Json{{"ids", ids}, {"action", action}})).body,
              (Json{{"done", 0}}))
        << action;
  auto other = SqliteDb::open(h.data / "sessions.db", "another program");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));
  for (int n = 0; n < kDamaged; ++n) {
    Statement r = other->prepare("SELECT data, deleted, lamport FROM sessions WHERE id = ?");
    r.bind_text(1, id_of(n));
    ASSERT_EQ(r.step(), Statement::Step::row) << n;
    EXPECT_TRUE(r.column_text(0) == damaged(n)) << n << ": " << r.column_text(0).value_or("(none)").substr(0, 200);
    EXPECT_EQ(r.column_i64(1), 0) << n;
    EXPECT_EQ(r.column_i64(2), 1) << n;
  }
  // The readable session beside them is untouched by their calls.
  auto own = h.call("GET", "/api/vq/sessions/" + id_of(10));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body["session"].value("title", ""), "Readable");
}

// Reads of the sessions store that fail (the disk under it gone bad): the
// list answers that it could not read them, never a short list, and the
// host goes on; once the file reads again the list is whole.
TEST(VqOnTheHost, AListWhoseStoreCannotBeReadSaysSoAndTheHostGoesOn) {
  test::VqHost h;
  {
    auto store = h.store();
    for (int n = 1; n <= 20; ++n) create_session_record(*store, Json{{"id", id_of(n)}, {"title", "Session " + std::to_string(n)}});
  }
  const std::filesystem::path failing = h.dir / "failing-reads";
  test::write_text(failing, "");
  h.start({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_PREADS", failing.string()}});
  test::write_text(failing, "sessions.db\nsessions.db-wal\n");
  auto refused = h.call("GET", "/api/vq/sessions");
  EXPECT_EQ(refused.status, 500) << dump_compact(refused.body);
  EXPECT_EQ(refused.body["error"], "read_failed");
  EXPECT_NE(refused.body.value("message", "").find("The sessions could not be read"), std::string::npos);
  EXPECT_EQ(h.call("GET", "/api/host").status, 200);
  test::write_text(failing, "");
  auto listed = h.call("GET", "/api/vq/sessions");
  ASSERT_EQ(listed.status, 200) << dump_compact(listed.body);
  EXPECT_EQ(listed.body["sessions"].size(), 20u);
}

// The store's file moved aside while the host runs (a person putting a
// backup in its place): the list says it could not read the sessions and
// makes no empty store where the file was; with the file back the list is
// whole.
TEST(VqOnTheHost, AListMakesNoStoreInPlaceOfOneMovedAside) {
  test::VqHost h;
  {
    auto store = h.store();
    for (int n = 1; n <= 3; ++n) create_session_record(*store, Json{{"id", id_of(n)}, {"title", "Session " + std::to_string(n)}});
  }
  h.start();
  const std::filesystem::path file = h.data / "sessions.db";
  const std::filesystem::path aside = h.data / "sessions.db.backup";
  std::filesystem::rename(file, aside);
  auto refused = h.call("GET", "/api/vq/sessions");
  EXPECT_EQ(refused.status, 500) << dump_compact(refused.body);
  EXPECT_EQ(refused.body["error"], "read_failed");
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::rename(aside, file);
  auto listed = h.call("GET", "/api/vq/sessions");
  ASSERT_EQ(listed.status, 200) << dump_compact(listed.body);
  EXPECT_EQ(listed.body["sessions"].size(), 3u);
}

TEST(VqOnTheHost, NeedsAndTheirPreferencesPerScreen) {
  test::VqHost h;
  h.start();
  const std::string all_on = R"({"on":true,"approvals":true,"questions":true,"away":true})";
  auto needs = h.call("GET", "/api/vq/needs");
  ASSERT_EQ(needs.status, 200);
  EXPECT_EQ(dump_compact(needs.body), R"({"needs":[],"count":0,"bySpace":{},"prefs":)" + all_on + "}");

  const std::string phone = "X-Pelorcast-Device: phone-1\r\n";
  auto changed = h.call("POST", "/api/vq/needs/prefs", R"({"away":false,"mine":false,"on":"false"})",
                        phone);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(dump_compact(changed.body), R"({"prefs":{"on":true,"approvals":true,"questions":true,"away":false}})");
  // The phone's switches are its own; this computer's window is "here".
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/needs", "", phone).body["prefs"]),
            R"({"on":true,"approvals":true,"questions":true,"away":false})");
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/needs/prefs").body), R"({"prefs":)" + all_on + "}");
  EXPECT_EQ(dump_compact(h.call("POST", "/api/vq/needs/prefs", R"({"on":false})").body["prefs"]),
            R"({"on":false,"approvals":true,"questions":true,"away":true})");
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/needs").body["prefs"]),
            R"({"on":false,"approvals":true,"questions":true,"away":true})");
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/needs/prefs", "", phone).body["prefs"]),
            R"({"on":true,"approvals":true,"questions":true,"away":false})");
}

TEST(VqOnTheHost, RecentFoldersOfAMachine) {
  test::VqHost h;
  const std::int64_t now = now_ms();
  std::string device;
  {
    auto store = h.store();
    // 13 distinct folders on this computer, /f0 the newest; /f3 twice,
    // the second time newer than /f1.
    for (int n = 0; n < 13; ++n)
      create_session_record(*store, Json{{"id", id_of(n)},
                                         {"machineId", "dev-test"},
                                         {"folder", "/f" + std::to_string(n)},
                                         {"lastActivityAt", now - 10000 * (n + 1)}});
    create_session_record(*store, Json{{"id", id_of(20)},
                                       {"machineId", "dev-test"},
                                       {"folder", "/f3"},
                                       {"lastActivityAt", now - 15000}});
    create_session_record(*store, Json{{"id", id_of(21)},
                                       {"machineId", "dev-test"},
                                       {"owner", "u-2"},
                                       {"folder", "/theirs"},
                                       {"lastActivityAt", now}});
    create_session_record(*store, Json{{"id", id_of(22)},
                                       {"machineId", "ssh-other"},
                                       {"folder", "/elsewhere"},
                                       {"space", team("t-1", "Crew")},
                                       {"lastActivityAt", now}});
  }
  // The host's device id is its own: name this computer's machine as given.
  h.start();
  auto mine = h.call("GET", "/api/vq/folders?machineId=dev-test");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(dump_compact(mine.body),
            R"({"folders":["/f0","/f3","/f1","/f2","/f4","/f5","/f6","/f7","/f8","/f9","/f10","/f11"]})");
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/folders?machineId=ssh-other&space=t-1").body),
            R"({"folders":["/elsewhere"]})");
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/folders?machineId=ssh-other&space=personal").body),
            R"({"folders":[]})");
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/folders?machineId=ssh-other&space=").body),
            R"({"folders":["/elsewhere"]})");
  // Without a machine: this computer, under its own device id.
  EXPECT_EQ(dump_compact(h.call("GET", "/api/vq/folders").body), R"({"folders":[]})");
}

TEST(VqOnTheHost, MarkingAFailedTaskSeenLowersTheListsCount) {
  test::VqHost h;
  const std::string id = id_of(1);
  {
    auto store = h.store();
    create_session_record(*store, Json{{"id", id}, {"lastActivityAt", now_ms()}});
    StoredTasks tasks;
    for (std::string name : {"a", "b"}) {
      SessionTask t;
      t.id = "task-" + name;
      t.kind = "shell";
      t.name = name;
      t.state = "failed";
      t.started_at = 1;
      tasks.tasks.push_back(t);
    }
    put_store_kv(*store, stored_tasks_key(id), dump_compact(stored_tasks_json(tasks)));
  }
  h.start();
  auto failed_count = [&] { return h.call("GET", "/api/vq/sessions").body["sessions"][0]["tasksFailed"]; };
  EXPECT_EQ(failed_count(), 2);
  // A screen that watches the session gets the new list.
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  Json first = screen.next_of("tasks");
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["tasks"][0]["seen"], false);
  auto seen = h.call("POST", "/api/vq/sessions/" + id + "/tasks/task-a/seen", "{}");
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(dump_compact(seen.body), R"({"ok":true})");
  Json update = screen.next_of("tasks");
  ASSERT_TRUE(update.is_object()) << update;
  EXPECT_EQ(update["tasks"][0]["id"], "task-a");
  EXPECT_EQ(update["tasks"][0]["seen"], true);
  EXPECT_EQ(update["tasks"][1]["seen"], false);
  EXPECT_EQ(failed_count(), 1);
  // Again, or a task the record does not hold: still ok, nothing changes.
  EXPECT_EQ(dump_compact(h.call("POST", "/api/vq/sessions/" + id + "/tasks/task-a/seen", "{}").body),
            R"({"ok":true})");
  EXPECT_EQ(dump_compact(h.call("POST", "/api/vq/sessions/" + id + "/tasks/nope/seen", "{}").body), R"({"ok":true})");
  EXPECT_EQ(failed_count(), 1);
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// A session of this computer reaches the host's own files routes over
// loopback: the screen gets what those routes answer, unchanged.
TEST(VqOnTheHost, ASessionsFilesHereAreTheHostsOwnAnswers) {
  test::VqHost h;
  const std::filesystem::path folder = h.dir / "work";
  std::filesystem::create_directories(folder / "src");
  test::write_text(folder / "a.txt", "alpha\n");
  test::write_text(folder / "src" / "b b.txt", "beta\n");
  {
    auto store = h.store();
    create_session_record(*store, Json{{"id", kMine}, {"machineId", "local"}, {"folder", folder.string()},
                                       {"lastActivityAt", now_ms()}});
    append_session_entry(*store, kMine,
                         std::vector<Json>{Json{{"uuid", "u1"}, {"kind", "user"}, {"content", "look"}},
                                           Json{{"uuid", "u2"}, {"kind", "assistant"}, {"content", "  "}}},
                         false);
  }
  h.start();
  const std::string base = std::string("/api/vq/sessions/") + kMine;
  const std::string root = percent_encode_uri_component(folder.string());
  struct Pair {
    std::string through, direct;
  };
  for (const auto& p : std::vector<Pair>{
           {"/files?path=src", "/api/files/list?root=" + root + "&path=src&ignored=0"},
           {"/files/raw?path=src%2Fb%20b.txt", "/api/files/raw?root=" + root + "&path=src%2Fb%20b.txt"},
           {"/files/raw?path=..%2F..%2Fetc%2Fpasswd", "/api/files/raw?root=" + root + "&path=..%2F..%2Fetc%2Fpasswd"},
           {"/files/search?q=b", "/api/files/search?root=" + root + "&q=b&ignored=0&limit=50"},
       }) {
    auto through = h.call("GET", base + p.through);
    auto direct = h.call("GET", p.direct);
    EXPECT_EQ(through.status, direct.status) << p.through;
    EXPECT_EQ(through.body, direct.body) << p.through;
  }
  EXPECT_EQ(h.call("GET", base + "/files?path=src").status, 200);
  EXPECT_EQ(h.call("GET", base + "/files?path=").body["entries"].size(), 2u);
  EXPECT_EQ(h.call("GET", base + "/details").body, (Json{{"messages", 1}}));
  // The session's space has no connections yet.
  EXPECT_EQ(h.call("GET", base + "/connections").body, (Json{{"space", "Personal"}, {"connections", Json::array()}}));
  EXPECT_EQ(h.call("PUT", base + "/connections", R"({"id":"cn_0000000000000000","on":true})").status, 404);
  // Cancelling a queued message of a session that never started.
  EXPECT_EQ(h.call("POST", base + "/queued/" + kForeign + "/cancel", "{}").body,
            (Json{{"cancelled", false}, {"outcome", "gone"}}));
}

}  // namespace
}  // namespace ax
