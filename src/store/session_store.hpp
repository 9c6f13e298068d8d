// The sessions store: the SQLite database `sessions.db` in the data folder,
// holding session records, their entries, machines, attachment blobs and a
// small key-value table. One `SessionStore` is opened at start-up and shared
// (std::shared_ptr) by every part of the host for the whole run.
//
// Blocking: every operation of the store (here and in the other store/
// headers) is a plain synchronous call that takes the store's locks for its
// own statements and may wait up to the 5 s busy timeout when another
// process holds the file. Code on an io_context thread calls them through
// `co_await run_blocking([&] { ... })` (common/blocking.hpp), wrapping a
// whole read-modify-write in one call; code already on the blocking pool
// calls them directly. Never hold a store lock across a co_await.
//
// Locks: the session write lock serialises read-modify-write sequences of
// session rows; the connection lock guards every statement. Order: session
// write lock first, then the connection lock (taken and released inside it
// as often as needed); never the other way round.
//
// Failures: only opening can fail. Afterwards no operation reports an SQL
// failure to its caller (reads give none, an empty list or 0; writes are
// dropped); each distinct failure is logged once to standard error.
//
// Change notices: every local write announces (kind, id) on the change
// channel after its statements, outside the connection lock. Kinds:
// "session", "entries", "machine", "attachment".
//
// The session rows written: each write of a session row by this store's
// connection notes its id under the connection lock, so that the screens'
// list reads again only the rows written since it last read
// (session_rows_written_since); a commit of any other connection to the
// file makes every row count as written.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace ax {

class SessionListReader;

struct ChangeNotice {
  std::string kind;
  std::string id;
  friend bool operator==(const ChangeNotice&, const ChangeNotice&) = default;
};

inline constexpr std::size_t kSessionChangeCapacity = 1024;

// The session rows written since a mark: the ids of those this store's
// connection wrote, each once, or `every` when that is not known.
struct SessionRowsWritten {
  std::uint64_t mark = 0;  // the mark to ask from next time
  bool every = true;
  std::vector<std::string> ids;
};

// How many written rows the store keeps noted: a list that asks from an
// older mark counts every row as written.
inline constexpr std::size_t kSessionRowWritesKept = 1024;

class SessionStore {
 public:
  SessionStore(SqliteDb db, std::string device);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // This computer's device identifier; stored in the `device` column of
  // every local write of a session or machine row.
  const std::string& device() const { return device_; }

  // The connection under the connection lock, for the store's operations.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    SqliteDb& db;
    SessionStore& store;
  };
  Locked lock_db();

  // Notes that this connection wrote the session row `id`; `held` is the
  // connection lock the write is made under (store_locked::put_session_row
  // notes each of its writes).
  void note_session_row_written(const Locked& held, std::string_view id);
  // The session rows written since `mark` (none: every row counts as
  // written), with the mark to ask from next time. `every` when the mark is
  // older than the rows kept noted, or when another connection (another
  // program, or another connection of this one) committed to the file
  // since the last ask (the connection's data version changed). Every row
  // noted before this call was committed or undone by then: a read begun
  // after it sees them. Takes the connection lock for a moment.
  SessionRowsWritten session_rows_written_since(std::optional<std::uint64_t> mark);

  // Held by each read-modify-write of a session row for its whole length.
  std::mutex& write_lock() { return write_mu_; }

  // The screens' list's own connection to the file and what it keeps
  // between lists (store/session_listing.hpp).
  SessionListReader& list_reader() { return *list_reader_; }

  // Sends (kind, id) on the change channel; never waits, never fails.
  void notify_change(std::string_view kind, std::string_view id);
  // A receiver of every notice sent from now on (see common/broadcast.hpp).
  BroadcastReceiver<ChangeNotice> subscribe();

 private:
  std::mutex db_mu_;
  SqliteDb db_;
  std::mutex write_mu_;
  std::string device_;
  std::shared_ptr<SessionListReader> list_reader_;
  // Under db_mu_: the rows noted, oldest first, with their marks; the mark
  // of the next; marks before `rows_known_from_` count every row; the
  // connection's data version at the last ask.
  std::deque<std::pair<std::uint64_t, std::string>> rows_written_;
  std::uint64_t next_row_mark_ = 1;
  std::uint64_t rows_known_from_ = 1;
  std::optional<std::int64_t> seen_data_version_;
  BroadcastChannel<ChangeNotice> changes_{kSessionChangeCapacity};
};

// Opens `data_dir/sessions.db` (folder 0700, file and its -wal/-shm 0600,
// busy timeout 5000 ms, write-ahead logging, every table and index created
// when missing; an existing table is used as it is). Error code
// "store_open" with "the sessions store could not be opened: <reason>".
Result<std::shared_ptr<SessionStore>> open_session_store(const std::filesystem::path& data_dir,
                                                          std::string device);

// The kv table. A missing key or a failed read gives none; a failed write
// gives false (callers that must know whether it took check it).
std::optional<std::string> get_store_kv(SessionStore& store, std::string_view key);
bool put_store_kv(SessionStore& store, std::string_view key, std::string_view value);
// The entries whose key starts with `prefix` (those with a NULL value left
// out), by key: their values, or only whether each value is empty.
std::map<std::string, std::string> list_store_kv_with_prefix(SessionStore& store, std::string_view prefix);
std::map<std::string, bool> list_store_kv_emptiness_with_prefix(SessionStore& store, std::string_view prefix);

inline void notify_change(SessionStore& store, std::string_view kind, std::string_view id) {
  store.notify_change(kind, id);
}

}  // namespace ax
