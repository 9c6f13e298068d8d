/*
 * Stores attachment bytes per session in the `blobs` table and reads them back as a listing or by
 * a sha prefix. Each public call takes the store's lock itself; the helpers in store_locked work
 * on a connection whose lock the caller already holds. Only an insert that added a row sends a
 * notice, after the lock's block has ended.
 */
#include "store/session_blobs.hpp"

#include "common/encoding.hpp"
#include "store/checked_writes.hpp"
#include "store/store_locked.hpp"

namespace ax {

namespace store_locked {

// Three outcomes: none when the statement failed, false when the row was ignored because the
// session has that sha, true when it went in. Expects the lock to be held and does not check that
// the session is live.
std::optional<bool> insert_blob(SqliteDb& db, std::string_view session_id, std::string_view sha, std::string_view name,
                                std::string_view type, std::int64_t size, std::int64_t at,
                                std::span<const std::uint8_t> data, bool dirty) {
  if (!db.cached("INSERT OR IGNORE INTO blobs (session_id, sha, name, type, size, at, data, dirty) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
           .bind_all(session_id, sha, name, type, size, at, data, dirty)
           .run())
    return std::nullopt;
  // Counts the rows of the insert just run, so no other write may come between the two.
  return db.changes() > 0;
}

}  // namespace store_locked

void insert_session_blob(SessionStore& store, std::string_view session_id, std::string_view sha,
                         std::string_view name, std::string_view type, std::int64_t size, std::int64_t at,
                         std::span<const std::uint8_t> data, bool dirty) {
  (void)insert_session_blob_checked(store, session_id, sha, name, type, size, at, data, dirty);
}

// False is a success: the session is missing or deleted, or the blob was there before. An error
// means only that the statement failed.
Result<bool> insert_session_blob_checked(SessionStore& store, std::string_view session_id, std::string_view sha,
                                         std::string_view name, std::string_view type, std::int64_t size,
                                         std::int64_t at, std::span<const std::uint8_t> data, bool dirty) {
  bool inserted = false;
  {
    auto c = store.lock_db();
    // Checked under the same lock as the insert, so the session cannot be deleted through this
    // store between the two.
    if (!store_locked::session_is_live(c.db, session_id)) return false;
    auto r = store_locked::insert_blob(c.db, session_id, sha, name, type, size, at, data, dirty);
    if (!r) return std::unexpected(store_write_error());
    inserted = *r;
  }
  if (inserted) store.notify_change("attachment", session_id);
  return inserted;
}

std::vector<SessionBlob> list_session_blobs(SessionStore& store, std::string_view session_id) {
  std::vector<SessionBlob> out;
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT sha, name, type, size, at FROM blobs WHERE session_id = ? ORDER BY at, sha");
  s.bind_text(1, session_id);
  while (s.step() == Statement::Step::row) {
    auto sha = s.column_text(0);
    auto name = s.column_text(1);
    auto type = s.column_text(2);
    auto size = s.column_i64(3);
    auto at = s.column_i64(4);
    if (!sha || !name || !type || !size || !at) continue;
    // The `data` column is not selected, which keeps a listing from loading whole files.
    out.push_back(SessionBlob{std::move(*sha), std::move(*name), std::move(*type), *size, *at, {}});
  }
  return out;
}

std::optional<SessionBlob> find_blob_by_sha_prefix(SessionStore& store, std::string_view session_id,
                                                   std::string_view prefix) {
  // Refused before the lock is taken. Sixteen digits such as "0123456789abcdef" pass; fifteen, or
  // the same with "ABCDEF", give nothing.
  if (prefix.size() < 16 || prefix.size() > 64 || !is_lower_hex(prefix)) return std::nullopt;
  auto c = store.lock_db();
  // The first prefix.size() characters of the sha are compared for equality, so no pattern
  // characters are involved. There is no ORDER BY: if several blobs share the prefix, SQLite
  // decides which one is returned.
  Statement s = c.db.cached(
      "SELECT sha, name, type, size, at, data FROM blobs WHERE session_id = ? AND substr(sha, 1, ?) = ? LIMIT 1");
  s.bind_all(session_id, static_cast<std::int64_t>(prefix.size()), prefix);
  if (s.step() != Statement::Step::row) return std::nullopt;
  auto sha = s.column_text(0);
  auto name = s.column_text(1);
  auto type = s.column_text(2);
  auto size = s.column_i64(3);
  auto at = s.column_i64(4);
  auto data = s.column_blob(5);
  // One NULL column makes the whole blob count as not found.
  if (!sha || !name || !type || !size || !at || !data) return std::nullopt;
  return SessionBlob{std::move(*sha), std::move(*name), std::move(*type), *size, *at, std::move(*data)};
}

// Sends no notice, and does nothing when no such blob is stored.
void mark_blob_clean(SessionStore& store, std::string_view session_id, std::string_view sha) {
  auto c = store.lock_db();
  c.db.cached("UPDATE blobs SET dirty = 0 WHERE session_id = ? AND sha = ?").bind_all(session_id, sha).run();
}

// Takes the lock, then hands over to the store_locked function of the same name, which needs it
// held.
void delete_session_blobs(SessionStore& store, std::string_view session_id) {
  auto c = store.lock_db();
  store_locked::delete_session_blobs(c.db, session_id);
}

}  // namespace ax
