/*
 * Tests the SQLite layer from single statements up to opening a store with a schema and a
 * migration. Each fixture test gets a new database with one table t, and runs SQL through exec,
 * prepare or cached. Errors come back as values, either a false result or Step::error, so each
 * outcome has to be looked at. The last test stands apart from the fixture because it opens one
 * file several times and compares what each open left there.
 */
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

struct Sqlite : ::testing::Test {
  test::TempDir dir;
  // Declared after dir, so it is destroyed first and the connection closes before the folder
  // object goes.
  SqliteDb db;
  void SetUp() override {
    auto opened = SqliteDb::open(dir / "t.db", "test store");
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, b BLOB)"));
  }
  // Gives -1 when the query fails, a number no real count can equal, so an error cannot pass for
  // an empty table.
  std::int64_t count() {
    Statement s = db.prepare("SELECT COUNT(*) FROM t");
    return s.step() == Statement::Step::row ? s.column_i64(0).value_or(-1) : -1;
  }
};

TEST_F(Sqlite, BoundValuesRoundTripWithTheirTypes) {
  std::vector<std::uint8_t> empty;
  // The empty optional is stored as NULL, but the empty span has to stay a zero-length blob. An
  // empty vector may have a null data pointer, and SQLite binds a null blob pointer as NULL.
  ASSERT_TRUE(db.cached("INSERT INTO t VALUES (?, ?, ?)").bind_all("a'b", std::optional<int>{}, std::span<const std::uint8_t>(empty)).run());
  Statement s = db.cached("SELECT k, n, b FROM t");
  ASSERT_EQ(s.step(), Statement::Step::row);
  EXPECT_EQ(s.column_text(0), "a'b");
  EXPECT_TRUE(s.column_is_null(1));
  EXPECT_FALSE(s.column_i64(1));
  EXPECT_EQ(s.column_blob(2), std::vector<std::uint8_t>{});
  EXPECT_FALSE(s.column_text(2));  // a blob is not text
  EXPECT_EQ(s.step(), Statement::Step::done);
}

TEST_F(Sqlite, CachedStatementInUseGivesAFreshCopy) {
  db.exec("INSERT INTO t (k) VALUES ('a'), ('b')");
  Statement outer = db.cached("SELECT k FROM t ORDER BY k");
  ASSERT_EQ(outer.step(), Statement::Step::row);
  // The SQL text is the same and outer is still on its first row. With a shared statement,
  // stepping inner would move outer as well, and outer would not read "b" next.
  Statement inner = db.cached("SELECT k FROM t ORDER BY k");
  ASSERT_EQ(inner.step(), Statement::Step::row);
  EXPECT_EQ(inner.column_text(0), "a");
  ASSERT_EQ(outer.step(), Statement::Step::row);
  EXPECT_EQ(outer.column_text(0), "b");
}

TEST_F(Sqlite, FailuresAreResultsNotExceptions) {
  // Preparing bad SQL still returns a Statement object. It can be stepped, and each step reports
  // the error.
  Statement bad = db.prepare("SELECT nope FROM missing");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.step(), Statement::Step::error);
  ASSERT_TRUE(db.cached("INSERT INTO t (k) VALUES (?)").bind_all("x").run());
  // k is the primary key, so a second "x" breaks the constraint and run() reports it as false.
  EXPECT_FALSE(db.cached("INSERT INTO t (k) VALUES (?)").bind_all("x").run());
  EXPECT_FALSE(db.exec("NOT SQL"));
}

TEST_F(Sqlite, TransactionsCommitRollBackAndNest) {
  {
    // No commit is called, so leaving the block rolls the insert back and the count is 0.
    Transaction tx(db);
    ASSERT_TRUE(tx.active());
    db.exec("INSERT INTO t (k) VALUES ('dropped')");
  }
  EXPECT_EQ(count(), 0);
  {
    Transaction outer(db);
    db.exec("INSERT INTO t (k) VALUES ('kept')");
    {
      // Leaving this inner transaction without a commit undoes its own insert and nothing else:
      // the outer one stays usable and keeps 'kept'.
      Transaction inner(db);
      ASSERT_TRUE(inner.active());
      db.exec("INSERT INTO t (k) VALUES ('inner dropped')");
    }
    {
      Transaction inner(db);
      db.exec("INSERT INTO t (k) VALUES ('inner kept')");
      EXPECT_TRUE(inner.commit());
    }
    EXPECT_TRUE(outer.commit());
  }
  // The two rows are 'kept' and 'inner kept'.
  EXPECT_EQ(count(), 2);
}


TEST(SqliteStore, SchemaAndMigrationGoInTogetherOrNotAtAll) {
  test::TempDir dir;
  // IF NOT EXISTS lets the same batch run again on a database that already has the tables.
  constexpr std::string_view kSchema = "CREATE TABLE IF NOT EXISTS a (k TEXT); CREATE TABLE IF NOT EXISTS b (k TEXT);";
  // Opens its own connection for each look, so it sees what is really in the file. With no tables
  // group_concat gives NULL, which becomes "", while "?" marks a failed query.
  auto tables = [&] {
    auto db = SqliteDb::open(dir / "s.db", "test store");
    Statement s = db->prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)");
    return s.step() == Statement::Step::row ? s.column_text(0).value_or("") : std::string("?");
  };
  // A migration that fails after its own (nested) transaction took a
  // column: nothing of the schema or the migration stays.
  SqliteStoreSpec failing{"s.db", "test store", kSchema, [](SqliteDb& db) -> Status {
                            Transaction tx(db);
                            if (!db.exec("ALTER TABLE a ADD COLUMN n INTEGER") || !tx.commit()) return fail("x", "x");
                            // The failure comes after tx has committed, so only an enclosing
                            // transaction can still undo the new column.
                            return fail("migration", "stopped halfway");
                          }};
  auto opened = open_sqlite_store(dir.path(), failing);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("stopped halfway"), std::string::npos) << opened.error().message;
  EXPECT_EQ(tables(), "");
  SqliteStoreSpec working{"s.db", "test store", kSchema, [](SqliteDb& db) -> Status {
                            Transaction tx(db);
                            if (!db.exec("ALTER TABLE a ADD COLUMN n INTEGER") || !tx.commit()) return fail("x", "x");
                            return {};
                          }};
  ASSERT_TRUE(open_sqlite_store(dir.path(), working));
  EXPECT_EQ(tables(), "a,b");
  // Opened again, the schema batch finds its tables and the store opens.
  SqliteStoreSpec again{"s.db", "test store", kSchema, {}};
  ASSERT_TRUE(open_sqlite_store(dir.path(), again));
}

}  // namespace
}  // namespace ax
