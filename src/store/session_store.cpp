/*
 * Opens the sessions database and gives locked access to it. Opening passes the schema and a
 * migration to open_sqlite_store, and the resulting connection moves into a SessionStore. The
 * key-value functions reach it through lock_db and run cached statements under that lock. The same
 * lock guards a numbered queue of recent session row writes, from which a reader holding an
 * earlier mark learns which rows to read again, or that it must read them all.
 */
#include "store/session_store.hpp"

#include <algorithm>

#include "store/checked_writes.hpp"
#include "store/session_fields.hpp"
#include "store/session_listing.hpp"
#include "store/store_locked.hpp"

namespace ax {

namespace {

// IF NOT EXISTS lets the batch run on every open, but leaves the columns of a table already there
// untouched. A new column therefore needs a migration step too, as listing has in
// add_listing_column.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  lamport INTEGER NOT NULL,
  device TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  listing TEXT
);
CREATE TABLE IF NOT EXISTS entries (
  session_id TEXT NOT NULL,
  uuid TEXT NOT NULL,
  seq INTEGER NOT NULL,
  data TEXT NOT NULL,
  dirty INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (session_id, uuid)
);
CREATE INDEX IF NOT EXISTS entries_seq ON entries (session_id, seq);
CREATE TABLE IF NOT EXISTS machines (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  lamport INTEGER NOT NULL,
  device TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS blobs (
  session_id TEXT NOT NULL,
  sha TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  size INTEGER NOT NULL,
  at INTEGER NOT NULL,
  data BLOB NOT NULL,
  dirty INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (session_id, sha)
);
CREATE TABLE IF NOT EXISTS blob_parts (
  session_id TEXT NOT NULL,
  sha TEXT NOT NULL,
  part INTEGER NOT NULL,
  parts INTEGER NOT NULL,
  meta TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (session_id, sha, part)
);
)sql";

// A store made before the listing column gets it, filled from every row's
// record (see session_rows.hpp). Only the store's own table: one that has
// no `data` column is left as it is. Runs inside the opening transaction.
Status add_listing_column(SqliteDb& db) {
  auto has_data = query_has_row(db, "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'data'");
  if (!has_data) return std::unexpected(has_data.error());
  auto has_listing = query_has_row(db, "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'listing'");
  if (!has_listing) return std::unexpected(has_listing.error());
  // A table just made by the schema already has listing and stops here, so the UPDATE over all
  // rows runs only when the column was just added.
  if (!*has_data || *has_listing) return {};
  if (auto s = db.exec("ALTER TABLE sessions ADD COLUMN listing TEXT"); !s) return s;
  return db.exec("UPDATE sessions SET listing = " + store_locked::listing_of("data"));
}

}  // namespace

// The path comes from the member db_, since the parameter has been moved from by then. This relies
// on db_ being declared before list_reader_ in the class.
SessionStore::SessionStore(SqliteDb db, std::string device)
    : db_(std::move(db)), device_(std::move(device)), list_reader_(make_session_list_reader(db_.file_path())) {}

// db_mu_ is not recursive: a thread holding a Locked must drop it before calling lock_db or
// session_rows_written_since.
SessionStore::Locked SessionStore::lock_db() { return Locked{std::unique_lock(db_mu_), db_, *this}; }

void SessionStore::note_session_row_written(const Locked&, std::string_view id) {
  if (rows_written_.size() == kSessionRowWritesKept) {
    // When the note with mark 5 is dropped, the bound becomes at least 6, so a reader asking from
    // 5 is told every row. The max keeps a higher bound set by a data version change, which leaves
    // older notes queued.
    rows_known_from_ = std::max(rows_known_from_, rows_written_.front().first + 1);
    rows_written_.pop_front();
  }
  rows_written_.emplace_back(next_row_mark_++, std::string(id));
}

SessionRowsWritten SessionStore::session_rows_written_since(std::optional<std::uint64_t> mark) {
  std::lock_guard hold(db_mu_);
  // Only another connection's commit changes this connection's data
  // version: what it wrote was not noted.
  std::optional<std::int64_t> version;
  {
    Statement v = db_.cached("PRAGMA data_version");
    if (v.step() == Statement::Step::row) version = v.column_i64(0);
  }
  if (!version || version != seen_data_version_) {
    seen_data_version_ = version;
    // The increment puts marks already handed out below the bound: with a reader at 7 and
    // next_row_mark_ at 7, both fields become 8, and 7 < 8 gives every. Without it that reader
    // would miss the other connection's rows.
    rows_known_from_ = ++next_row_mark_;
  }
  SessionRowsWritten out;
  out.mark = next_row_mark_;
  if (!mark || *mark < rows_known_from_) return out;
  out.every = false;
  // The mark handed out is the number the next write will get, so the comparison includes it. A
  // row written twice is noted twice; sorting brings its copies together for unique.
  for (const auto& [at, id] : rows_written_)
    if (at >= *mark) out.ids.push_back(id);
  std::sort(out.ids.begin(), out.ids.end());
  out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
  return out;
}

void SessionStore::notify_change(std::string_view kind, std::string_view id) {
  changes_.send(ChangeNotice{std::string(kind), std::string(id)});
}

BroadcastReceiver<ChangeNotice> SessionStore::subscribe() { return changes_.subscribe(); }

Result<std::shared_ptr<SessionStore>> open_session_store(const std::filesystem::path& data_dir,
                                                          std::string device) {
  SqliteStoreSpec spec{"sessions.db", "sessions store", kSchema, [](SqliteDb& db) -> Status {
                         if (auto s = add_listing_column(db); !s) return s;
                         return add_session_fields_table(db);
                       }};
  auto db = open_sqlite_store(data_dir, spec);
  if (!db) return std::unexpected(db.error());
  // Reads go through the file, never through a map of it: a read error of
  // the disk is SQLite's error (I/O), where under a map it would be a
  // signal that ends the host.
  return std::make_shared<SessionStore>(std::move(*db), std::move(device));
}

std::optional<std::string> get_store_kv(SessionStore& store, std::string_view key) {
  auto c = store.lock_db();
  // Declared after c, so the statement is reset while the connection lock is still held.
  Statement s = c.db.cached("SELECT v FROM kv WHERE k = ?");
  s.bind_text(1, key);
  if (s.step() != Statement::Step::row) return std::nullopt;
  return s.column_text(0);
}

namespace {

// The keys from `prefix` up to (not with) the next prefix of its length.
template <class Value, class Read>
std::map<std::string, Value> kv_range(SessionStore& store, std::string_view prefix, std::string_view value_sql,
                                      Read read) {
  std::map<std::string, Value> out;
  // The upper bound is the prefix with its last byte raised by one: "ab" reads from "ab" up to,
  // but not including, "ac". A last byte of 0xFF would wrap to 0, so it gives an empty map, as an
  // empty prefix does.
  if (prefix.empty() || static_cast<unsigned char>(prefix.back()) == 0xFF) return out;
  std::string after(prefix);
  after.back() = static_cast<char>(after.back() + 1);
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT k, " + std::string(value_sql) + " FROM kv WHERE k >= ? AND k < ? AND v IS NOT NULL");
  s.bind_all(prefix, after);
  while (s.step() == Statement::Step::row) {
    auto key = s.column_text(0);
    if (key && key->starts_with(prefix)) out.emplace(std::move(*key), read(s));
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> list_store_kv_with_prefix(SessionStore& store, std::string_view prefix) {
  return kv_range<std::string>(store, prefix, "v", [](const Statement& s) { return s.column_text(1).value_or(""); });
}

std::map<std::string, bool> list_store_kv_emptiness_with_prefix(SessionStore& store, std::string_view prefix) {
  // The cast makes length count bytes; on text SQLite stops at the first NUL character, and a
  // value beginning with one would look empty.
  return kv_range<bool>(store, prefix, "length(CAST(v AS BLOB)) = 0",
                        [](const Statement& s) { return s.column_i64(1).value_or(0) != 0; });
}

bool put_store_kv(SessionStore& store, std::string_view key, std::string_view value) {
  return put_store_kv_checked(store, key, value).has_value();
}

Status put_store_kv_checked(SessionStore& store, std::string_view key, std::string_view value) {
  auto c = store.lock_db();
  // The error text is this thread's newest SQLite failure, so no other store call may come between
  // the failed write and store_write_error.
  if (c.db.cached("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)").bind_all(key, value).run()) return {};
  return std::unexpected(store_write_error());
}

}  // namespace ax
