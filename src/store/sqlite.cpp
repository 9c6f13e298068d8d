/*
 * Wraps SQLite connections, prepared statements and transactions, and opens store files with them.
 * A SqliteDb compiles statements and lends them out as Statement handles, which finalize them or
 * return them to the cache when dropped. Failures go through log_failure, which also keeps the
 * reason per thread for store_write_error. open_sqlite_store puts the pieces together: it checks
 * the paths, opens the file, sets the timeout and journal mode, then runs schema and migration in
 * one Transaction.
 */
#include "store/sqlite.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/state_file.hpp"
#include "store/checked_writes.hpp"

namespace ax {

// --- Statement ---------------------------------------------------------

Statement::Statement(SqliteDb* db, sqlite3_stmt* stmt, bool cached)
    : db_(db), stmt_(stmt), cached_(cached) {}

Statement::~Statement() { release(); }

// The source loses both pointers, so its destructor neither resets the statement now owned here
// nor marks the cache entry free while it is still in use.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cached_(other.cached_), failed_(other.failed_),
      in_use_(other.in_use_) {
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cached_ = other.cached_;
    failed_ = other.failed_;
    in_use_ = other.in_use_;
    other.stmt_ = nullptr;
    other.in_use_ = nullptr;
  }
  return *this;
}

// A cached statement stays compiled and goes back to the cache: the reset ends any read still
// open, and clearing the bindings keeps old values out of the next use. Both pointers are nulled,
// so a second call does nothing.
void Statement::release() {
  if (stmt_ != nullptr) {
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
  }
  if (in_use_ != nullptr) {
    *in_use_ = false;
    in_use_ = nullptr;
  }
}

// The failed state lasts for the rest of this handle's life: later binds and steps are refused,
// and a retry needs a new Statement.
void Statement::note_failure(int code) {
  failed_ = true;
  if (db_ != nullptr && stmt_ != nullptr) db_->log_failure(sqlite3_sql(stmt_), code);
}

// Like the other binds, this does nothing once the statement has failed. A chain of binds ending
// in run() thus logs the first failure only, and run() still returns false.
Statement& Statement::bind_i64(int index, std::int64_t value) {
  if (!ok()) return *this;
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) note_failure(rc);
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  if (!ok()) return *this;
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away before
  // the step.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) note_failure(rc);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  if (!ok()) return *this;
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t empty = 0;
  const void* p = value.empty() ? static_cast<const void*>(&empty) : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, p, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) note_failure(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (!ok()) return *this;
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) note_failure(rc);
  return *this;
}

Statement::Step Statement::step() {
  if (!ok()) return Step::error;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  // Everything but a row or the end counts as a failure, including a lock still held elsewhere
  // when the busy timeout runs out.
  note_failure(sqlite3_extended_errcode(sqlite3_db_handle(stmt_)));
  return Step::error;
}

bool Statement::run() {
  Step s = step();
  return s != Step::error;
}

bool Statement::column_is_null(int col) const {
  return stmt_ == nullptr || sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::optional<std::int64_t> Statement::column_i64(int col) const {
  // The type is checked first because SQLite would otherwise convert: a stored text '12' gives
  // nullopt here, not 12.
  if (stmt_ == nullptr || sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::string> Statement::column_text(int col) const {
  auto view = column_view(col);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> Statement::column_view(int col) const {
  if (stmt_ == nullptr || sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // The length comes from SQLite rather than from a terminator, so text with NUL characters inside
  // is kept whole.
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string_view> Statement::column_chars(int col) const {
  if (stmt_ == nullptr) return std::nullopt;
  // This call turns a number into text in place, so 42 reads as "42". The byte count must be asked
  // for afterwards, when it describes the converted text.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::vector<std::uint8_t>> Statement::column_blob(int col) const {
  if (stmt_ == nullptr || sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return std::nullopt;
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob; it is still a value, so the result is an
  // empty vector and not nullopt.
  if (p == nullptr || n <= 0) return std::vector<std::uint8_t>{};
  auto* b = static_cast<const std::uint8_t*>(p);
  return std::vector<std::uint8_t>(b, b + n);
}

// --- SqliteDb ----------------------------------------------------------

SqliteDb::~SqliteDb() {
  // Statements go before the connection: sqlite3_close_v2 keeps a connection alive until its last
  // statement is finalized.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry->stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Cache entries live on the heap, so the map's keys and the in_use_ pointers into them survive the
// move. A Statement's db_ does not follow, so none may be in use across a move.
SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(other.db_), label_(std::move(other.label_)), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    // After the swaps, taken holds this object's former connection and closes it at the end of the
    // block.
    SqliteDb taken(std::move(other));
    std::swap(db_, taken.db_);
    std::swap(label_, taken.label_);
    std::swap(cache_, taken.cache_);
  }
  return *this;
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path, std::string label) {
  return open_flags(path, std::move(label), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<SqliteDb> SqliteDb::open_read_only(const std::filesystem::path& path, std::string label) {
  return open_flags(path, std::move(label), SQLITE_OPEN_READONLY);
}

Result<SqliteDb> SqliteDb::open_flags(const std::filesystem::path& path, std::string label, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. Its message belongs to that
    // connection, so it is copied before the close.
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail("sqlite_open", why);
  }
  sqlite3_extended_result_codes(db, 1);
  SqliteDb out;
  out.db_ = db;
  out.label_ = std::move(label);
  return out;
}

sqlite3_stmt* SqliteDb::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  // SQL that is empty or only a comment compiles to no statement with SQLITE_OK, hence the
  // separate null test.
  if (rc != SQLITE_OK || stmt == nullptr) {
    log_failure(sql, rc);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

Statement SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = compile(sql, 0);
  Statement s(this, stmt, false);
  s.failed_ = stmt == nullptr;
  return s;
}

Statement SqliteDb::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = compile(sql, SQLITE_PREPARE_PERSISTENT);
    if (stmt == nullptr) {
      Statement s(this, nullptr, false);
      s.failed_ = true;
      return s;
    }
    auto entry = std::make_unique<CachedEntry>();
    entry->sql = std::string(sql);
    entry->stmt = stmt;
    // The key views the entry's own copy of the text, because the caller's may be a temporary. The
    // entry's address is stable, so the view outlasts a rehash of the map.
    std::string_view key = entry->sql;
    it = cache_.emplace(key, std::move(entry)).first;
  }
  CachedEntry& e = *it->second;
  // A text already in use (a nested use of one statement) gets a fresh copy.
  if (e.in_use) return prepare(sql);
  e.in_use = true;
  Statement s(this, e.stmt, true);
  // Dropping the handle clears the flag through this pointer, which makes the entry available
  // again.
  s.in_use_ = &e.in_use;
  return s;
}

Status SqliteDb::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  // Execution stops at the first failing statement, and earlier ones in the batch keep their
  // effect unless a surrounding transaction is rolled back.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string why = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    log_failure(sql, sqlite3_extended_errcode(db_));
    return fail("sqlite", why);
  }
  return {};
}

std::int64_t SqliteDb::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

std::string SqliteDb::error_text() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "not open"; }

std::filesystem::path SqliteDb::file_path() const {
  const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

namespace {

// The newest failure's reason on this thread (store/checked_writes.hpp).
thread_local std::string newest_failure;

}  // namespace

// Kept per thread, so a failure on another thread cannot replace the reason. Success does not
// clear it, so it means something only right after a failed call.
const std::string& last_sqlite_failure() { return newest_failure; }

Error store_write_error() {
  return Error{"not_saved", newest_failure.empty() ? std::string("the store refused the change") : newest_failure};
}

void SqliteDb::log_failure(std::string_view sql, int code) const {
  std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  // Set on every failure, even when log_once has already reported the same text and code and stays
  // silent.
  newest_failure = reason;
  std::string key = fmt::format("sqlite\x1f{}\x1f{}\x1f{}", label_, sql, code);
  log_once(key, fmt::format("{}: \"{}\" failed: {} (code {})", label_, sql, reason, code));
}

// --- Transaction -------------------------------------------------------

Transaction::Transaction(SqliteDb& db) : db_(db) {
  // Inside a caller's transaction the work becomes a savepoint of it.
  nested_ = sqlite3_get_autocommit(db_.handle()) == 0;
  // BEGIN IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
  // at the first write inside the transaction.
  active_ = db_.cached(nested_ ? "SAVEPOINT ax_tx" : "BEGIN IMMEDIATE").run();
}

void Transaction::roll_back() {
  if (nested_) {
    // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it. With
    // several nested under one name, both act on the innermost.
    db_.cached("ROLLBACK TO ax_tx").run();
    db_.cached("RELEASE ax_tx").run();
  } else {
    db_.cached("ROLLBACK").run();
  }
  active_ = false;
}

Transaction::~Transaction() {
  if (active_) roll_back();
}

bool Transaction::commit() {
  if (!active_) return false;
  // Releasing a nested savepoint only merges its work into the enclosing transaction, which can
  // still roll it back.
  if (db_.cached(nested_ ? "RELEASE ax_tx" : "COMMIT").run()) {
    active_ = false;
    return true;
  }
  // A failed COMMIT may have ended the transaction already: the ROLLBACK's
  // own complaint is not why the change was lost.
  std::string reason = newest_failure;
  roll_back();
  newest_failure = std::move(reason);
  return false;
}

// --- Opening a store ---------------------------------------------------

Result<bool> query_has_row(SqliteDb& db, std::string_view sql) {
  Statement s = db.prepare(sql);
  switch (s.step()) {
    case Statement::Step::row:
      return true;
    case Statement::Step::done:
      return false;
    case Statement::Step::error:
      break;
  }
  // The text is read while s still exists, before finalizing it can touch the connection's error
  // state.
  return fail("sqlite", db.error_text());
}

Result<SqliteDb> open_sqlite_store(const std::filesystem::path& data_dir, const SqliteStoreSpec& spec) {
  const std::filesystem::path path = data_dir / spec.file_name;
  auto failed = [&](std::string_view why) {
    return fail("store_open", fmt::format("the {} could not be opened: {}", spec.label, why));
  };
  (void)make_private_dirs(path.parent_path());
  // Never written through a link in place of the file or of a companion
  // (one put there while the host was stopped, say), nor opened on a look
  // at one that failed: the start says so, naming the file, and ends.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    // The empty suffix checks the database file itself. All four looks come before the open, since
    // opening can already create or write these files.
    const std::filesystem::path file = path.string() + suffix;
    auto there = look_at_state_file(file);
    if (!there) return std::unexpected(there.error());
    if (*there == std::filesystem::file_type::symlink) return fail("linked", link_refusal(file, LinkPlace::data_folder));
    // SQLite would find only a disk error in a named pipe or a folder.
    if (auto kind = special_file_kind(*there))
      return failed(fmt::format("{} is a {}, not a file", file.string(), special_kind_text(*kind)));
    if (*there == std::filesystem::file_type::directory)
      return failed(fmt::format("{} is a folder, not a file", file.string()));
  }

  auto opened = SqliteDb::open(path, spec.label);
  if (!opened) return failed(opened.error().message);
  SqliteDb db = std::move(*opened);
  (void)::chmod(path.c_str(), 0600);

  // Set before the journal mode switch and the transaction, so that both wait up to 5 seconds for
  // another process's lock.
  if (int rc = sqlite3_busy_timeout(db.handle(), 5000); rc != SQLITE_OK) return failed(db.error_text());
  // The switch to write-ahead logging, the schema and the migration are
  // made again by every open (each step leaves a made store as it is), so
  // they need not wait for the disk: they commit without a flush (a crash
  // can lose them, never tear them), and the store's first commit after
  // them, in SQLite's full synchronous mode, flushes them with its own.
  if (auto s = db.exec("PRAGMA synchronous = NORMAL"); !s) return failed(s.error().message);
  {
    Statement wal = db.prepare("PRAGMA journal_mode = WAL");
    if (wal.step() != Statement::Step::row) return failed(db.error_text());
  }
  {
    // The schema and the migration in one transaction: one commit (one
    // flush) however many statements, and a store is never left half made.
    Transaction tx(db);
    if (!tx.active()) return failed(db.error_text());
    // An early return from this block drops tx, which rolls back the schema and migration before
    // db closes.
    if (auto s = db.exec(spec.schema); !s) return failed(s.error().message);
    if (spec.migrate) {
      if (auto s = spec.migrate(db); !s) return failed(s.error().message);
    }
    if (!tx.commit()) return failed(db.error_text());
  }
  // From here on every commit is on the disk when it returns.
  if (auto s = db.exec("PRAGMA synchronous = FULL"); !s) return failed(s.error().message);
  // Done last, since the write-ahead log's files may first appear during the steps above.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path.string() + suffix;
    (void)::chmod(companion.c_str(), 0600);
  }
  return db;
}

}  // namespace ax
