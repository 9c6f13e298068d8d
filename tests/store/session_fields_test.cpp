#include "store/session_fields.hpp"

#include <gtest/gtest.h>

#include "store/session_rows.hpp"
#include "store_test_util.hpp"

namespace ax {
namespace {

using Fields = test::StoreFixture;

// Records of every shape the reader takes or refuses.
const std::vector<Json>& record_cases() {
  static const std::vector<Json> cases = {
      Json::object(),
      {{"id", "a1"}, {"title", "plain"}, {"titleAuto", false}, {"machineId", "dev-1"}, {"folder", "/w"},
       {"status", "idle"}, {"createdAt", 5}, {"lastActivityAt", 9}, {"preview", "h\u00e9llo \u2713 \U0001F600"},
       {"clock", {{"title", {3, "d"}}}}},
      {{"id", 7}, {"title", 42}, {"machineId", nullptr}, {"folder", {{"a", 1}}}, {"identity", true}},
      {{"id", "a3"}, {"titleAuto", "yes"}},
      {{"id", "a4"}, {"status", 5}},
      {{"id", "a5"}, {"handovers", Json::object()}},
      {{"id", "a6"},
       {"handovers", {{{"by", "x"}, {"at", 1}}, 2, nullptr}},
       {"handedOverBy", {{"name", "A"}, {"device", "d"}}},
       {"connections", {{"c", {{"ids", {1, 2.5, "x"}}}}}}},
      {{"id", "a7"}, {"handovers", nullptr}, {"handedOverBy", nullptr}, {"connections", nullptr}},
      {{"id", "a8"}, {"space", {{"id", "t1"}, {"name", "Team One"}, {"slug", "one"}}}},
      {{"id", "a9"}, {"space", {{"id", "personal"}}}},
      {{"id", "a10"}, {"space", {{"id", "t2"}, {"name", 3}}}},
      {{"id", "a11"}, {"space", {{"id", ""}}}},
      {{"id", "a12"}, {"choice", {{"profile", "work"}, {"model", "opus"}, {"effort", 3}, {"permissionMode", ""}}}},
      {{"id", "a13"}, {"choice", "opus"}},
      {{"id", "a14"}, {"createdAt", 1.9e3}, {"lastActivityAt", "7"}, {"pinnedAt", 0}, {"archivedAt", 1e300}},
      {{"id", "a15"}, {"createdAt", -5}, {"pinnedAt", "x"}, {"archivedAt", -2.7}, {"archivedBy", "inactive"}},
      {{"id", "a16"}, {"lastActivityAt", 18446744073709551615ull}, {"pinnedAt", nullptr}},
      {{"id", "a17"}, {"profileLabel", "Work"}, {"claudeSessionId", "c-1"}, {"error", "failed"}, {"seed", "s"},
       {"owner", ""}},
      {{"id", "a18"}, {"profileLabel", 1}, {"claudeSessionId", nullptr}, {"error", false}, {"owner", "u1"}},
      Json::array({"a19", nullptr, "positional", false, "dev-2", "/p"}),
      Json::array({"a20", nullptr, "t", "not a flag"}),
      Json(42),
      Json("text"),
  };
  return cases;
}

// Each case's row id: the id it reads with where it has one (the records
// that are shown are those of their own row), else one of its own.
std::string case_id(std::size_t i) {
  auto read = session_from_json(record_cases()[i]);
  if (read && !read->id.empty()) return read->id;
  return "row-" + std::to_string(i);
}

// The rows as a host without the fields' columns writes them.
void write_without_fields(SessionStore& store, const Json& record, const std::string& id) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("INSERT OR REPLACE INTO sessions (id, data, lamport, device, deleted, dirty) "
                             "VALUES (?, ?, 1, 'd', 0, 1)");
  s.bind_all(id, dump_compact(record));
  ASSERT_TRUE(s.run());
}

// The fields row's `readable`; none when the session row has none.
std::optional<std::int64_t> fields_of(SessionStore& store, const std::string& id) {
  auto c = store.lock_db();
  Statement s = c.db.prepare("SELECT readable FROM session_fields WHERE session = ?");
  s.bind_text(1, id);
  if (s.step() != Statement::Step::row) return std::nullopt;
  return s.column_i64(0);
}

// What the listing read from each case's record in its row.
std::vector<Session> read_from_json(const std::vector<Json>& records) {
  std::vector<Session> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto s = shown_session(records[i], case_id(i))) out.push_back(std::move(*s));
  }
  return out;
}

TEST_F(Fields, TheColumnsReadAsTheRecordDoes) {
  const auto& cases = record_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) put_session_row(*store, case_id(i), cases[i], 1, "devA", false, true);
  auto listed = list_session_records(*store);
  auto expected = read_from_json(cases);
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], expected[i]) << expected[i].id;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(fields_of(*store, case_id(i)), shown_session(cases[i], case_id(i)) ? 1 : 0) << dump_compact(cases[i]);

  // The same rows without the columns list the same, from their records.
  test::TempDir other;
  auto old = *open_session_store(other.path(), "devA");
  for (std::size_t i = 0; i < cases.size(); ++i) write_without_fields(*old, cases[i], case_id(i));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(fields_of(*old, case_id(i)), std::nullopt);
  EXPECT_EQ(list_session_records(*old), listed);
}

TEST_F(Fields, ARowWrittenWithoutThemListsFromItsRecordUntilItsNextWrite) {
  write_without_fields(*store, {{"id", "s1"}, {"title", "old"}, {"clock", {{"title", {3, "d"}}}}}, "s1");
  EXPECT_EQ(fields_of(*store, "s1"), std::nullopt);
  auto records = list_session_records(*store);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "old");
  patch_session_record(*store, "s1", {{"title", "new"}});
  EXPECT_EQ(fields_of(*store, "s1"), 1);
  records = list_session_records(*store);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "new");
}

// A store whose fields an older host may have made from a stale listing
// column: the first open makes every fields row again from its record.
TEST_F(Fields, FieldsMadeBeforeTheyCameFromTheRecordsAreMadeAgainOnce) {
  std::string a = create_session_record(*store, {{"title", "from the record"}}).id;
  {
    auto locked = store->lock_db();
    ASSERT_TRUE(locked.db.exec("UPDATE session_fields SET title = 'stale'; PRAGMA user_version = 0"));
  }
  ASSERT_EQ(list_session_records(*store)[0].title, "stale");
  store.reset();
  store = *open_session_store(dir.path(), "devA");
  EXPECT_EQ(list_session_records(*store)[0].title, "from the record");
  // Made once: fields changed after that are the store's own.
  {
    auto locked = store->lock_db();
    ASSERT_TRUE(locked.db.exec("UPDATE session_fields SET title = 'kept'"));
  }
  store.reset();
  store = *open_session_store(dir.path(), "devA");
  EXPECT_EQ(list_session_records(*store)[0].title, "kept");
  EXPECT_EQ(get_session(*store, a)->title, "from the record");
}

// Whatever program changes a session row, its fields row goes with the
// change; a change of the row's other columns keeps it.
TEST_F(Fields, AnyOtherChangeOfTheRecordTakesTheFieldsAway) {
  std::string a = create_session_record(*store, {{"title", "a"}}).id;
  std::string b = create_session_record(*store, {{"title", "b"}}).id;
  std::string c = create_session_record(*store, {{"title", "c"}}).id;
  {
    auto locked = store->lock_db();
    ASSERT_TRUE(locked.db.exec("UPDATE sessions SET dirty = 0"));
  }
  EXPECT_EQ(fields_of(*store, a), 1);
  {
    auto locked = store->lock_db();
    Statement u = locked.db.prepare("UPDATE sessions SET data = ? WHERE id = ?");
    u.bind_all(dump_compact(Json{{"id", b}, {"title", "changed"}}), b);
    ASSERT_TRUE(u.run());
    Statement d = locked.db.prepare("DELETE FROM sessions WHERE id = ?");
    d.bind_all(c);
    ASSERT_TRUE(d.run());
  }
  EXPECT_EQ(fields_of(*store, b), std::nullopt);
  EXPECT_EQ(fields_of(*store, c), std::nullopt);
  auto records = list_session_records(*store);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, "a");
  EXPECT_EQ(records[1].title, "changed");
  // Opening the store again gives the changed row its fields.
  store.reset();
  store = *open_session_store(dir.path(), "devA");
  EXPECT_EQ(fields_of(*store, b), 1);
  EXPECT_EQ(list_session_records(*store), records);
}

// Tombstones and the records the screens are not shown (not reading as a
// session, without their row's id, not JSON, nested too deep) are left out
// of the listings and of a session's own record as they are shown, and
// stay in the store as they were.
TEST_F(Fields, TombstonesAndRecordsThatAreNotShownAreLeftOut) {
  std::string kept = create_session_record(*store, {{"title", "kept"}}).id;
  std::string gone = create_session_record(*store, {{"title", "gone"}}).id;
  ASSERT_TRUE(delete_session(*store, gone));
  put_session_row(*store, "bad", {{"id", "bad"}, {"status", 1}}, 1, "devA", false, true);
  put_session_row(*store, "other", {{"id", "another"}, {"title", "t"}}, 1, "devA", false, true);
  put_session_row(*store, "no-id", {{"title", "t"}}, 1, "devA", false, true);
  const std::vector<std::pair<std::string, std::string>> texts{
      {"not-json", "{\"id\":\"not-json\""},
      {"deep", "{\"id\":\"deep\",\"x\":" + std::string(600, '[') + std::string(600, ']') + "}"}};
  {
    auto c = store->lock_db();
    for (const auto& [id, text] : texts) {
      Statement w = c.db.prepare("INSERT INTO sessions (id, data, lamport, device, deleted, dirty) VALUES (?, ?, 1, 'd', 0, 0)");
      w.bind_all(id, text);
      ASSERT_TRUE(w.run());
    }
  }
  for (int open = 0; open < 2; ++open) {
    auto records = list_session_records(*store);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, kept);
    EXPECT_EQ(list_session_briefs(*store).size(), 1u);
    EXPECT_TRUE(get_shown_session_json(*store, kept));
    EXPECT_FALSE(get_shown_session_json(*store, gone));
    for (const char* id : {"bad", "other", "no-id", "not-json", "deep"}) {
      EXPECT_FALSE(get_shown_session_json(*store, id)) << id;
      EXPECT_EQ(fields_of(*store, id).value_or(0), 0) << id;
    }
    // Opening again gives the rows written without fields theirs.
    store.reset();
    store = *open_session_store(dir.path(), "devA");
  }
  EXPECT_EQ(get_session_json(*store, "other").value_or(Json())["id"], "another");
}

// A store written before the fields had a table: opening it makes the table
// and fills it from every row's record, leaving each session row as it was.
TEST(SessionFieldsTable, AStoreWithoutItGetsItFilledAndKeepsEveryRow) {
  test::TempDir t;
  const auto& cases = record_cases();
  std::vector<std::string> before;
  {
    auto db = SqliteDb::open(t / "sessions.db", "fixture");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, data TEXT NOT NULL, lamport INTEGER NOT NULL,"
                         " device TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 1,"
                         " listing TEXT)"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Every other row as a host without the listing wrote it.
      Statement s = db->prepare(i % 2 == 0
                                    ? "INSERT INTO sessions VALUES (?1, ?2, 2, 'd', 0, 0, CASE WHEN json_valid(?2) THEN "
                                      "json_remove(?2, '$.clock') END)"
                                    : "INSERT INTO sessions VALUES (?1, ?2, 2, 'd', 0, 0, NULL)");
      s.bind_all(case_id(i), dump_compact(cases[i]));
      ASSERT_TRUE(s.run());
    }
    ASSERT_TRUE(db->exec("INSERT INTO sessions VALUES ('junk', 'not json', 3, 'd', 0, 0, NULL);"
                         "INSERT INTO sessions VALUES ('dead', '{\"id\":\"dead\"}', 4, 'd', 1, 1, '{\"id\":\"dead\"}')"));
    Statement s = db->prepare("SELECT id, data, lamport, device, deleted, dirty, coalesce(listing, '-') FROM sessions "
                              "ORDER BY rowid");
    while (s.step() == Statement::Step::row) {
      std::string row;
      for (int c = 0; c < 7; ++c) row += s.column_text(c).value_or(std::to_string(s.column_i64(c).value_or(-1))) + "|";
      before.push_back(row);
    }
  }
  for (int open = 0; open < 2; ++open) {
    auto store = open_session_store(t.path(), "devA");
    ASSERT_TRUE(store) << store.error().message;
    auto c = (*store)->lock_db();
    EXPECT_EQ(test::table_columns(c.db, "sessions"),
              (std::vector<std::string>{"id", "data", "lamport", "device", "deleted", "dirty", "listing"}));
    Statement s = c.db.prepare("SELECT id, data, lamport, device, deleted, dirty, coalesce(listing, '-') FROM sessions "
                               "ORDER BY rowid");
    std::vector<std::string> after;
    while (s.step() == Statement::Step::row) {
      std::string row;
      for (int col = 0; col < 7; ++col)
        row += s.column_text(col).value_or(std::to_string(s.column_i64(col).value_or(-1))) + "|";
      after.push_back(row);
    }
    EXPECT_EQ(after, before);
    Statement unfilled = c.db.prepare(
        "SELECT count(*) FROM sessions s WHERE NOT EXISTS (SELECT 1 FROM session_fields f WHERE f.session = s.id "
        "AND f.row = s.rowid AND f.deleted = s.deleted)");
    ASSERT_EQ(unfilled.step(), Statement::Step::row);
    EXPECT_EQ(unfilled.column_i64(0), 0);
  }
  auto store = *open_session_store(t.path(), "devA");
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(fields_of(*store, case_id(i)), shown_session(cases[i], case_id(i)) ? 1 : 0) << dump_compact(cases[i]);
  EXPECT_EQ(fields_of(*store, "junk"), 0);
  EXPECT_EQ(list_session_records(*store), read_from_json(cases));
}

}  // namespace
}  // namespace ax
