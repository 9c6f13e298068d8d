/*
 * Opens the SQLite database behind the pages, brings older files up to the current columns and
 * hands out the one connection under a mutex. `open_pages_store` gives the schema and the
 * migration to the shared opener, then moves the opened connection into a `PageStore`. From then
 * on statements run through `lock_db()`, as `get_page_key_by_gen` does, while change notices
 * travel over a broadcast channel that doesn't take the database mutex.
 */
#include "page_store/page_store.hpp"

#include <array>

namespace ax {

namespace {

// The tables as first made; `holder` and the two `ds` columns come from
// the migrations, so old and new files end up alike.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS pages (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL DEFAULT '',
  owner_name TEXT,
  owner_email TEXT,
  space TEXT,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'other',
  session_id TEXT,
  session_title TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  latest INTEGER NOT NULL DEFAULT 0,
  access TEXT NOT NULL DEFAULT 'owner',
  shared TEXT,
  gen INTEGER NOT NULL DEFAULT 1,
  at_relay INTEGER NOT NULL DEFAULT 0,
  head_rev INTEGER NOT NULL DEFAULT 0,
  head_dirty INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  shared_at INTEGER,
  shared_by TEXT,
  seen INTEGER NOT NULL DEFAULT 1,
  presence TEXT
);
CREATE TABLE IF NOT EXISTS versions (
  page TEXT NOT NULL,
  n INTEGER NOT NULL,
  at INTEGER NOT NULL,
  author TEXT,
  note TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  restored_from INTEGER,
  format TEXT NOT NULL,
  source TEXT NOT NULL,
  html TEXT NOT NULL,
  base INTEGER,
  title TEXT NOT NULL DEFAULT '',
  uploaded INTEGER NOT NULL DEFAULT 0,
  by TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (page, n)
);
CREATE TABLE IF NOT EXISTS blobs (
  sha TEXT PRIMARY KEY,
  data BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS drafts (
  id TEXT PRIMARY KEY,
  page TEXT NOT NULL,
  base INTEGER NOT NULL,
  at INTEGER NOT NULL,
  format TEXT NOT NULL,
  source TEXT NOT NULL,
  html TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  author TEXT,
  session_id TEXT,
  restored_from INTEGER,
  state TEXT NOT NULL,
  conflict TEXT,
  req TEXT
);
CREATE TABLE IF NOT EXISTS links (
  page TEXT NOT NULL,
  session TEXT NOT NULL,
  at INTEGER NOT NULL,
  base INTEGER,
  editing_at INTEGER,
  PRIMARY KEY (page, session)
);
CREATE TABLE IF NOT EXISTS keys (
  page TEXT NOT NULL,
  gen INTEGER NOT NULL,
  key BLOB NOT NULL,
  synced INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (page, gen)
);
CREATE TABLE IF NOT EXISTS reqs (
  req TEXT PRIMARY KEY,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS comments (
  id TEXT PRIMARY KEY,
  page TEXT NOT NULL,
  n INTEGER NOT NULL,
  at INTEGER NOT NULL,
  body TEXT NOT NULL,
  anchor TEXT,
  author TEXT,
  state TEXT NOT NULL DEFAULT 'open',
  sent_at INTEGER,
  session TEXT
);
CREATE INDEX IF NOT EXISTS comments_page ON comments (page, at);
)sql";

// Safe to repeat: each step first asks SQLite for the table's columns and alters only what lacks
// one. The first error ends the run, but a `holder` step already committed stays, so the next open
// goes on from the column still missing.
Status migrate_pages_db(SqliteDb& db) {
  {
    // The new column and its filling go in together or not at all: a column
    // left without its update would make every later open skip the update.
    Transaction tx(db);
    if (!tx.active()) return std::unexpected(Error{"store_open", db.error_text()});
    auto has_holder = query_has_row(db, "SELECT 1 FROM pragma_table_info('pages') WHERE name = 'holder'");
    if (!has_holder) return std::unexpected(has_holder.error());
    if (!*has_holder) {
      if (auto s = db.exec("ALTER TABLE pages ADD COLUMN holder TEXT NOT NULL DEFAULT ''"); !s) return s;
      // Pages with any other access keep the empty default. A row with owner "u1" and access
      // 'owner' ends with holder "u1"; the same owner with access 'view' ends with ''.
      if (auto s = db.exec("UPDATE pages SET holder = owner WHERE access = 'owner'"); !s) return s;
    }
    if (!tx.commit()) return std::unexpected(Error{"store_open", db.error_text()});
  }
  // Fixed table names only: nothing here comes from input.
  struct DsTable {
    std::string_view check;
    std::string_view add;
  };
  // `ds` may be NULL and needs no filling, so each ALTER stands alone and no transaction ties the
  // two tables together.
  constexpr std::array<DsTable, 2> kDsTables{{
      {"SELECT 1 FROM pragma_table_info('versions') WHERE name = 'ds'", "ALTER TABLE versions ADD COLUMN ds TEXT"},
      {"SELECT 1 FROM pragma_table_info('drafts') WHERE name = 'ds'", "ALTER TABLE drafts ADD COLUMN ds TEXT"},
  }};
  for (const auto& t : kDsTables) {
    auto has = query_has_row(db, t.check);
    if (!has) return std::unexpected(has.error());
    if (!*has) {
      if (auto s = db.exec(t.add); !s) return s;
    }
  }
  return {};
}

}  // namespace

PageStore::PageStore(SqliteDb db) : db_(std::move(db)) {}

// The mutex stays held as long as the returned object lives, so keep it in a named variable while
// statements run. The mutex isn't recursive: code holding a `Locked` must not call a function that
// locks the same store again.
PageStore::Locked PageStore::lock_db() { return Locked{std::unique_lock(db_mu_), db_}; }

// The view is copied into a string of its own, so receivers don't depend on the caller's buffer.
void PageStore::notify_page_changed(std::string_view page_id) { changes_.send(std::string(page_id)); }

BroadcastReceiver<std::string> PageStore::subscribe() { return changes_.subscribe(); }

Result<std::shared_ptr<PageStore>> open_pages_store(const std::filesystem::path& data_dir) {
  SqliteStoreSpec spec{"pages.db", "pages store", kSchema, migrate_pages_db};
  auto db = open_sqlite_store(data_dir, spec);
  if (!db) return std::unexpected(db.error());
  // The store holds a mutex and can't be copied, so it is built in place from the moved
  // connection.
  return std::make_shared<PageStore>(std::move(*db));
}

std::optional<std::vector<std::uint8_t>> get_page_key_by_gen(PageStore& store, std::string_view page_id,
                                                             std::int64_t gen) {
  auto c = store.lock_db();
  // Declared after `c`, so the statement is destroyed first, while the mutex is still held.
  Statement s = c.db.prepare("SELECT key FROM keys WHERE page = ? AND gen = ?");
  s.bind_all(page_id, gen);
  // (page, gen) is the primary key, so one step is enough. A missing row and a failed step both
  // give none; the caller can't tell them apart.
  if (s.step() != Statement::Step::row) return std::nullopt;
  return s.column_blob(0);
}

}  // namespace ax
