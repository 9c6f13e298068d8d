/*
 * Opens the pages store on a new folder, on an older file and on a file whose migration fails,
 * then checks tables, columns, values and file modes. The older files are built by hand through
 * SqliteDb with columns left out, and are closed before the store opens them. Opening the same
 * file again shows whether a finished migration leaves the data alone and whether a failed one is
 * tried afresh. The last test plants a key row and reads it through PageKeyLookup.
 */
#include "page_store/page_store.hpp"

#include <gtest/gtest.h>

#include "store/store_test_util.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using test::file_mode;
using test::TempDir;

// Gives one "id=holder" entry for a page, sorted by id, so an empty holder reads "p2=". In SQL a
// NULL holder would make the whole joined text NULL, which shows as "?".
std::vector<std::string> holders(PageStore& store) {
  std::vector<std::string> out;
  auto c = store.lock_db();
  Statement s = c.db.prepare("SELECT id || '=' || holder FROM pages ORDER BY id");
  while (s.step() == Statement::Step::row) out.push_back(s.column_text(0).value_or("?"));
  return out;
}

TEST(OpenPagesStore, FreshFolderGetsEveryTableMigratedColumnsAndPrivateModes) {
  TempDir t;
  // This folder does not exist yet, so the open has to create it, and its mode can be checked
  // below.
  auto dir = t / "data";
  {
    auto store = open_pages_store(dir);
    ASSERT_TRUE(store) << store.error().message;
    auto c = (*store)->lock_db();
    EXPECT_EQ(test::schema_names(c.db, "table"),
              (std::vector<std::string>{"blobs", "comments", "drafts", "keys", "kv", "links", "pages", "reqs",
                                        "versions"}));
    EXPECT_EQ(test::schema_names(c.db, "index"), std::vector<std::string>{"comments_page"});
    auto pages = test::table_columns(c.db, "pages");
    // A column added by a migration lands at the end of its table, hence the checks on the last
    // name. The count is taken again after a second open, which must not add anything.
    ASSERT_EQ(pages.size(), 25u);
    EXPECT_EQ(pages.back(), "holder");
    EXPECT_EQ(test::table_columns(c.db, "versions").back(), "ds");
    EXPECT_EQ(test::table_columns(c.db, "drafts").back(), "ds");
    Statement mode = c.db.prepare("PRAGMA journal_mode");
    ASSERT_EQ(mode.step(), Statement::Step::row);
    EXPECT_EQ(mode.column_text(0), "wal");
  }
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "pages.db"), 0600u);
  auto again = open_pages_store(dir);
  ASSERT_TRUE(again) << again.error().message;
  auto c = (*again)->lock_db();
  EXPECT_EQ(test::table_columns(c.db, "pages").size(), 25u);
}

TEST(OpenPagesStore, OldFileGainsHolderFromOwnerOfOwnerOnlyPages) {
  TempDir t;
  {
    auto db = SqliteDb::open(t / "pages.db", "fixture");
    ASSERT_TRUE(db);
    // p1 is open to its owner only and gets u1 as holder; p2 has team access and keeps an empty
    // one. `versions` already has `ds` and `drafts` does not, so the open must look at the tables
    // separately: adding a column that exists is an error in SQLite.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE pages (id TEXT PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', slug TEXT NOT NULL, "
        "access TEXT NOT NULL DEFAULT 'owner');"
        "INSERT INTO pages VALUES ('p1', 'u1', 's', 'owner');"
        "INSERT INTO pages VALUES ('p2', 'u2', 's', 'team');"
        "CREATE TABLE versions (page TEXT NOT NULL, n INTEGER NOT NULL, ds TEXT, PRIMARY KEY (page, n));"
        "CREATE TABLE drafts (id TEXT PRIMARY KEY, page TEXT NOT NULL);"));
  }
  auto store = open_pages_store(t.path());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(holders(**store), (std::vector<std::string>{"p1=u1", "p2="}));
  {
    auto c = (*store)->lock_db();
    EXPECT_EQ(test::table_columns(c.db, "versions"), (std::vector<std::string>{"page", "n", "ds"}));
    EXPECT_EQ(test::table_columns(c.db, "drafts"), (std::vector<std::string>{"id", "page", "ds"}));
  }
  // A second open runs only the checks: a holder set since stays.
  {
    auto c = (*store)->lock_db();
    ASSERT_TRUE(c.db.exec("UPDATE pages SET holder = 'u9' WHERE id = 'p2'"));
  }
  // Empties the shared pointer inside the result, so this test no longer holds the first store
  // when it opens the file again.
  store->reset();
  auto again = open_pages_store(t.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(holders(**again), (std::vector<std::string>{"p1=u1", "p2=u9"}));
}

TEST(OpenPagesStore, FailedMigrationFailsTheOpenWithTheStoreSentence) {
  TempDir t;
  {
    auto db = SqliteDb::open(t / "pages.db", "fixture");
    ASSERT_TRUE(db);
    // A `pages` without the columns the holder update reads.
    ASSERT_TRUE(db->exec("CREATE TABLE pages (id TEXT PRIMARY KEY); INSERT INTO pages VALUES ('p');"));
  }
  auto store = open_pages_store(t.path());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message.starts_with("the pages store could not be opened: ")) << store.error().message;
  // The column went back with its failed update, so the next open tries the
  // whole migration again instead of skipping the update for good.
  {
    auto db = SqliteDb::open(t / "pages.db", "fixture");
    ASSERT_TRUE(db);
    EXPECT_EQ(test::table_columns(*db, "pages"), (std::vector<std::string>{"id"}));
    // Adds the columns the update was missing, with defaults that make p an owner-only page of u1.
    // The next open can then finish and gives "p=u1".
    ASSERT_TRUE(db->exec("ALTER TABLE pages ADD COLUMN owner TEXT NOT NULL DEFAULT 'u1'; "
                         "ALTER TABLE pages ADD COLUMN access TEXT NOT NULL DEFAULT 'owner';"));
  }
  auto mended = open_pages_store(t.path());
  ASSERT_TRUE(mended) << mended.error().message;
  EXPECT_EQ(holders(**mended), (std::vector<std::string>{"p=u1"}));
}

TEST(PageKeyLookup, GivesTheStoredKeyOfThatGenerationOnly) {
  TempDir t;
  auto store = open_pages_store(t.path());
  ASSERT_TRUE(store);
  {
    auto c = (*store)->lock_db();
    Statement s = c.db.prepare("INSERT INTO keys (page, gen, key, synced) VALUES (?, ?, ?, 0)");
    std::vector<std::uint8_t> key{1, 2, 3};
    ASSERT_TRUE(s.bind_all("p1", 2, std::span<const std::uint8_t>(key)).run());
  }
  // The page is fixed when the lookup is made, and a call gives only the generation. A generation
  // without a row, a negative one or another page yields nullopt.
  PageKeyLookup lookup(*store, "p1");
  EXPECT_EQ(lookup(2), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(lookup(1), std::nullopt);
  EXPECT_EQ(lookup(-2), std::nullopt);
  EXPECT_EQ(PageKeyLookup(*store, "p2")(2), std::nullopt);
}

}  // namespace
}  // namespace ax
