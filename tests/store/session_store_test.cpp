/*
 * Opens session stores in temporary folders and checks both the database file and what the store
 * functions give back. The OpenSessionStore tests call open_session_store themselves, some after
 * planting a sessions.db of their own, while the StoreKv tests start from a store their fixture
 * has opened. Raw SQL goes through the handle from lock_db(), and where store functions follow,
 * that handle sits in a block that ends first. Failures are read from the returned values, so a
 * test asserts the result of an open before using the store.
 */
#include "store/session_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store_test_util.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using test::file_mode;
using test::TempDir;

TEST(OpenSessionStore, FreshFolderGetsPrivateFilesAllTablesAndWal) {
  TempDir t;
  // Neither level exists yet, so the open has to create both, and the mode of each one is checked
  // below.
  auto dir = t / "data/nested";
  {
    auto store = open_session_store(dir, "devA");
    ASSERT_TRUE(store) << store.error().message;
    put_store_kv(**store, "k", "v");
    auto c = (*store)->lock_db();
    EXPECT_EQ(test::schema_names(c.db, "table"), (std::vector<std::string>{"blob_parts", "blobs", "entries", "kv",
                                                                          "machines", "session_fields", "sessions"}));
    // Only named indexes show up here, because schema_names leaves out the ones SQLite makes by
    // itself for primary keys.
    EXPECT_EQ(test::schema_names(c.db, "index"), (std::vector<std::string>{"entries_seq", "session_fields_brief"}));
    EXPECT_EQ(test::table_columns(c.db, "entries"),
              (std::vector<std::string>{"session_id", "uuid", "seq", "data", "dirty"}));
    Statement mode = c.db.prepare("PRAGMA journal_mode");
    ASSERT_EQ(mode.step(), Statement::Step::row);
    EXPECT_EQ(mode.column_text(0), "wal");
  }
  EXPECT_EQ(file_mode(t / "data"), 0700u);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "sessions.db"), 0600u);
  // SQLite normally deletes these two files when the last connection closes, so their absence is
  // fine here. Only a file left behind has its mode checked.
  for (const char* companion : {"sessions.db-wal", "sessions.db-shm"}) {
    if (std::filesystem::exists(dir / companion)) {
      EXPECT_EQ(file_mode(dir / companion), 0600u) << companion;
    }
  }
  // Opening again keeps every row.
  auto again = open_session_store(dir, "devA");
  ASSERT_TRUE(again);
  EXPECT_EQ(get_store_kv(**again, "k"), "v");
}

TEST(OpenSessionStore, CompanionFilesArePrivateWhileOpen) {
  TempDir t;
  auto store = open_session_store(t.path(), "devA");
  ASSERT_TRUE(store);
  // In WAL mode the write is what puts content in the -wal file, and the store stays open through
  // the checks because a clean close would normally remove both companions.
  put_store_kv(**store, "k", "v");
  ASSERT_TRUE(std::filesystem::exists(t / "sessions.db-wal"));
  EXPECT_EQ(file_mode(t / "sessions.db-wal"), 0600u);
  EXPECT_EQ(file_mode(t / "sessions.db-shm"), 0600u);
}

TEST(OpenSessionStore, ExistingTableWithOtherColumnsIsKept) {
  TempDir t;
  {
    // The block closes this plain connection before the store opens the same file.
    auto db = SqliteDb::open(t / "sessions.db", "fixture");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, other TEXT); INSERT INTO sessions VALUES ('a', 'b');"));
  }
  auto store = open_session_store(t.path(), "devA");
  ASSERT_TRUE(store) << store.error().message;
  auto c = (*store)->lock_db();
  // The planted table has neither the store's columns nor a listing column added to it, while the
  // missing kv table is still created beside it.
  EXPECT_EQ(test::table_columns(c.db, "sessions"), (std::vector<std::string>{"id", "other"}));
  EXPECT_EQ(test::table_columns(c.db, "kv"), (std::vector<std::string>{"k", "v"}));
}

// A store written before the listing column: opening it adds the column,
// filled from every row, and the rows list as before.
TEST(OpenSessionStore, StoreWithoutTheListingColumnGetsItFilled) {
  TempDir t;
  {
    auto db = SqliteDb::open(t / "sessions.db", "fixture");
    ASSERT_TRUE(db);
    // Row 'a' holds valid JSON with a clock and row 'b' holds text that does not parse. Both have
    // dirty set to 0, so a later change of that flag would show.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, data TEXT NOT NULL, lamport INTEGER NOT NULL, "
        "device TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 1);"
        "INSERT INTO sessions VALUES ('a', '{\"id\":\"a\",\"title\":\"kept\",\"clock\":{\"title\":[2,\"d\"]}}', 2, 'd', 0, 0);"
        "INSERT INTO sessions VALUES ('b', 'not json', 3, 'd', 0, 0);"));
  }
  auto store = open_session_store(t.path(), "devA");
  ASSERT_TRUE(store) << store.error().message;
  {
    auto c = (*store)->lock_db();
    EXPECT_EQ(test::table_columns(c.db, "sessions"),
              (std::vector<std::string>{"id", "data", "lamport", "device", "deleted", "dirty", "listing"}));
    Statement s = c.db.prepare("SELECT listing FROM sessions ORDER BY id");
    ASSERT_EQ(s.step(), Statement::Step::row);
    // The listing is the row's data without its clock: id and title stay, and the clock's [2,"d"]
    // is left out.
    EXPECT_EQ(s.column_text(0), R"({"id":"a","title":"kept"})");
    ASSERT_EQ(s.step(), Statement::Step::row);
    // Unparsable data leaves the listing NULL, which column_text reports as nullopt. The row
    // itself stays in the table.
    EXPECT_EQ(s.column_text(0), std::nullopt);
  }
  auto records = list_session_records(**store);
  // Two rows are stored but one is listed, since 'b' has no readable record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "kept");
  // Filling the listing leaves the data column whole, so the clock can still be read from the full
  // JSON.
  EXPECT_EQ(get_session_json(**store, "a")->value("clock", Json()), Json({{"title", {2, "d"}}}));
  // Adding the column does not count as an edit: the row keeps dirty at 0.
  EXPECT_EQ(get_session_row(**store, "a")->dirty, false);
  // Opening again changes nothing.
  store = open_session_store(t.path(), "devA");
  // The right side of the assignment runs first, so the second open happened while the first store
  // was still held.
  ASSERT_TRUE(store);
  EXPECT_EQ(list_session_records(**store).size(), 1u);
}

TEST(OpenSessionStore, UnusableFileFailsWithTheStoreSentence) {
  TempDir t;
  // The bytes lack the header that SQLite requires, so the file exists and can be read but is not
  // a database.
  test::write_text(t / "sessions.db", std::string(4096, 'x'));
  auto store = open_session_store(t.path(), "devA");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, "store_open");
  // Just the start of the message is fixed. The reason after the colon may vary.
  EXPECT_TRUE(store.error().message.starts_with("the sessions store could not be opened: ")) << store.error().message;
}

using StoreKv = test::StoreFixture;

TEST_F(StoreKv, MissingKeyIsNoneAndLaterWriteWins) {
  EXPECT_EQ(get_store_kv(*store, "never"), std::nullopt);
  put_store_kv(*store, "needs.said", "1");
  put_store_kv(*store, "needs.said", "2");
  EXPECT_EQ(get_store_kv(*store, "needs.said"), "2");
  // Two writes to one key leave one row, so the second replaced the first instead of adding to it.
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM kv"), 1);
  // Values are bound, never spliced into the statement.
  put_store_kv(*store, "x'); DROP TABLE kv; --", "'\"");
  EXPECT_EQ(get_store_kv(*store, "x'); DROP TABLE kv; --"), "'\"");
}

TEST_F(StoreKv, NoticesReachOnlyReceiversSubscribedBeforeTheSend) {
  // Nobody is subscribed yet, so this notice is lost and the receiver made next starts out empty.
  store->notify_change("session", "early");
  auto rx = store->subscribe();
  EXPECT_FALSE(rx.try_recv());
  store->notify_change("session", "s1");
  auto got = rx.try_recv();
  // Two things are checked: that something arrived, and that it is a notice and not a report of
  // missed ones, which has no value.
  ASSERT_TRUE(got && got->value);
  EXPECT_EQ(*got->value, (ChangeNotice{"session", "s1"}));
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(StoreKv, LaggingReceiverIsToldThenGoesOnWithOldestHeld) {
  auto rx = store->subscribe();
  // Of 1030 unread notices the receiver keeps the newest 1024. Ids "0" to "5" are dropped, which
  // gives 6 missed and makes "6" the oldest one held.
  for (int i = 0; i < 1030; ++i) store->notify_change("entries", std::to_string(i));
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag);
  EXPECT_FALSE(lag->value);
  EXPECT_EQ(lag->missed, 6u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next && next->value);
  EXPECT_EQ(next->value->id, "6");
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// After opening, a broken database gives empty results and never throws.
TEST_F(StoreKv, FailingStatementsGiveEmptyResults) {
  // The session is created while all tables exist. Its row lives in the sessions table, which is
  // not dropped, so the later checks can still find it.
  std::string sid = create_session_record(*store, {{"title", "kept"}}).id;
  {
    auto c = store->lock_db();
    ASSERT_TRUE(c.db.exec("DROP TABLE kv; DROP TABLE entries;"));
  }
  // This write has no table to go to and reports nothing. The read after it shows that the value
  // was not kept.
  put_store_kv(*store, "k", "v");
  EXPECT_EQ(get_store_kv(*store, "k"), std::nullopt);
  EXPECT_TRUE(append_session_entry(*store, sid, {{{"uuid", "a"}}}, true).empty());
  EXPECT_TRUE(load_last_session_entries(*store, sid, 2000).empty());
  EXPECT_EQ(count_earlier_session_entries(*store, sid), 0);
  EXPECT_TRUE(load_session_entries_page(*store, sid, "a", 5).entries.empty());
  // The title match comes from the sessions table, so losing the entries table does not empty the
  // whole search.
  EXPECT_EQ(search_session_ids(*store, "kept"), std::vector<std::string>{sid});
  // The clock still answers with one more than the 4 it was given, even with both tables gone.
  EXPECT_EQ(tick_lamport_clock(*store, 4), 5);
  // Deleting cannot finish its transaction: the session stays whole.
  delete_session(*store, sid);
  EXPECT_TRUE(get_session(*store, sid));
}

}  // namespace
}  // namespace ax
