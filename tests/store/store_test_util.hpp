// Helpers of the store tests: a store in a fresh folder, and direct looks
// at the database file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/session_store.hpp"
#include "store/sqlite.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// Column names of a table, in order.
inline std::vector<std::string> table_columns(SqliteDb& db, const std::string& table) {
  std::vector<std::string> out;
  Statement s = db.prepare("SELECT name FROM pragma_table_info(?)");
  s.bind_text(1, table);
  while (s.step() == Statement::Step::row) out.push_back(s.column_text(0).value_or(""));
  return out;
}

inline std::vector<std::string> schema_names(SqliteDb& db, const std::string& type) {
  std::vector<std::string> out;
  // The name filter drops SQLite's own objects, such as the automatic indexes behind primary keys,
  // and the sort gives tests a fixed order to compare.
  Statement s = db.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
  s.bind_text(1, type);
  while (s.step() == Statement::Step::row) out.push_back(s.column_text(0).value_or(""));
  return out;
}

inline std::int64_t count_rows(SessionStore& store, std::string_view sql) {
  auto c = store.lock_db();
  Statement s = c.db.prepare(sql);
  // A query that fails or has no row gives -1, which no COUNT(*) returns.
  if (s.step() != Statement::Step::row) return -1;
  return s.column_i64(0).value_or(-1);
}

struct StoreFixture : ::testing::Test {
  TempDir dir;
  // Declared after dir, so the fixture lets go of the store before the folder object is destroyed.
  std::shared_ptr<SessionStore> store;
  void SetUp() override {
    auto opened = open_session_store(dir.path(), "devA");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can dereference store
    // without a check.
    ASSERT_TRUE(opened) << opened.error().message;
    store = *opened;
  }
};

}  // namespace ax::test
