// A small owner of one SQLite connection and its statements.
//
// `SqliteDb` owns the connection; `Statement` owns (or, for cached ones,
// borrows and resets) one prepared statement. Values only ever reach SQL
// through bound parameters: no statement text is built from input.
//
// Failures after opening are not exceptions. A statement that fails to
// prepare, bind or step reports it through its result (`Step::error`,
// `ok() == false`) and logs the SQL and SQLite's reason to standard error
// once per statement text and error code, so a failure that repeats on
// every call is reported once, never silently dropped.
//
// `open_sqlite_store` opens and prepares one store file of the data folder
// (private folder and file modes, busy timeout, write-ahead logging, the
// schema batch and an optional migration step).
//
// Thread safety: a SqliteDb and its statements are used by one thread at a
// time; the stores hold their own lock around every use. The connection is
// opened without SQLite's own mutex for that reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ax {

class SqliteDb;

class Statement {
 public:
  enum class Step { row, done, error };

  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False when preparing or a bind failed (already logged).
  bool ok() const { return stmt_ != nullptr && !failed_; }

  // Parameters count from 1.
  Statement& bind_i64(int index, std::int64_t value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  Statement& bind_null(int index);

  // Binds each argument in order, from parameter 1: integers (bool as 0/1),
  // texts, byte spans, std::nullopt / an empty optional as NULL.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 1;
    (bind_value(i++, args), ...);
    return *this;
  }

  Step step();
  // Steps once and expects no row (writes). True on success.
  bool run();

  // Column readers of the current row, counting from 0. The typed readers
  // give nullopt when the stored value is not of that SQLite type.
  bool column_is_null(int col) const;
  std::optional<std::int64_t> column_i64(int col) const;
  std::optional<std::string> column_text(int col) const;
  // The text without a copy, valid until the statement steps or is reset.
  std::optional<std::string_view> column_view(int col) const;
  // The same without asking the value's type first (one call less, for
  // reading many columns): any value but NULL as its text, a number too.
  std::optional<std::string_view> column_chars(int col) const;
  std::optional<std::vector<std::uint8_t>> column_blob(int col) const;

 private:
  friend class SqliteDb;
  Statement(SqliteDb* db, sqlite3_stmt* stmt, bool cached);

  template <class T>
  void bind_value(int i, const T& v) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      bind_null(i);
    } else if constexpr (std::is_same_v<T, bool>) {
      bind_i64(i, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      bind_i64(i, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bind_text(i, std::string_view(v));
    } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
      bind_blob(i, std::span<const std::uint8_t>(v));
    } else {
      // std::optional<U>
      if (v) {
        bind_value(i, *v);
      } else {
        bind_null(i);
      }
    }
  }
  void note_failure(int code);
  void release();

  SqliteDb* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  bool failed_ = false;
  bool* in_use_ = nullptr;  // the cache entry's flag, cleared on release
};

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (creating when missing) the file read-write. `label` names the
  // store in log lines ("sessions store"). Error code "sqlite_open" with
  // SQLite's text.
  static Result<SqliteDb> open(const std::filesystem::path& path, std::string label);
  // Opens the file for reading only, never making it: a file that is not
  // there fails ("sqlite_open", SQLite's text) and nothing takes its place.
  static Result<SqliteDb> open_read_only(const std::filesystem::path& path, std::string label);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  const std::string& label() const { return label_; }

  // A statement prepared for this one use (finalized when dropped).
  Statement prepare(std::string_view sql);
  // A statement from the connection's cache, compiled on first use; reset
  // and its bindings cleared when the returned handle is dropped. One use of
  // a given text at a time.
  Statement cached(std::string_view sql);

  // Runs a batch of statements without results. Error code "sqlite" with
  // SQLite's text; logged once.
  Status exec(std::string_view sql);

  // Rows changed by the last write on this connection.
  std::int64_t changes() const;
  // SQLite's text for the connection's last failure.
  std::string error_text() const;
  // The database file the connection has open (empty for none).
  std::filesystem::path file_path() const;

  // Logs "<label>: <what> failed: <reason>" once per (sql, code).
  void log_failure(std::string_view sql, int code) const;

 private:
  struct CachedEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  // sqlite3_open_v2 with `flags` (SQLite's own mutex left out).
  static Result<SqliteDb> open_flags(const std::filesystem::path& path, std::string label, int flags);
  // Null on failure (logged).
  sqlite3_stmt* compile(std::string_view sql, unsigned flags);

  sqlite3* db_ = nullptr;
  std::string label_;
  std::unordered_map<std::string_view, std::unique_ptr<CachedEntry>> cache_;
};

// A write transaction (BEGIN IMMEDIATE) that rolls back when dropped
// without commit(). `active()` is false when BEGIN failed. Opened while the
// connection is already inside a transaction, it is a savepoint of that
// one instead (committed or rolled back with it).
class Transaction {
 public:
  explicit Transaction(SqliteDb& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool active() const { return active_; }
  // True when COMMIT succeeded; on failure the transaction is rolled back.
  bool commit();

 private:
  void roll_back();

  SqliteDb& db_;
  bool active_ = false;
  bool nested_ = false;
};

struct SqliteStoreSpec {
  std::string file_name;   // "sessions.db"
  std::string label;       // "sessions store"; also the error's lead-in
  std::string_view schema; // one batch of CREATE ... IF NOT EXISTS
  // Runs after the schema on every open; must be idempotent.
  std::function<Status(SqliteDb&)> migrate;
};

// Opens and prepares `data_dir / spec.file_name`:
//   the folder (and missing parents) created 0700, failures ignored;
//   refused when the file or its "-wal", "-shm" or "-journal" companion is
//   a link ("linked", "<path> is a link: Pelorcast writes nothing through
//   a link in its data folder.") or a look at one fails ("not_read",
//   common/state_file.hpp): nothing is written through or over it;
//   the file opened read-write, created when missing;
//   the file's mode set to 0600, a failure ignored;
//   busy timeout 5000 ms; "PRAGMA journal_mode = WAL" read as a query;
//   the schema batch and the migration step in one transaction (the
//   migration's own transactions become savepoints of it);
//   the "-wal" and "-shm" companions set to 0600 where they exist.
// Error code "store_open" with "the <label> could not be opened: <reason>".
Result<SqliteDb> open_sqlite_store(const std::filesystem::path& data_dir, const SqliteStoreSpec& spec);

// Whether `sql` on `db` gives at least one row; a failure is an error
// (code "sqlite" with SQLite's text).
Result<bool> query_has_row(SqliteDb& db, std::string_view sql);

}  // namespace ax
