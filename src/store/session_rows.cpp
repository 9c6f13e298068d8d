/*
 * Keeps session rows in the database: reads them, writes them, patches single keys, turns them
 * into tombstones and sweeps idle ones. The steps in `store_locked` expect the connection lock to
 * be held already; the functions taking a SessionStore acquire it, open a transaction where
 * several steps must stand or fall together, and announce the change once the lock is released.
 * Where the session write lock is needed too, it is taken before the connection lock. Local
 * changes draw a value from the Lamport clock in the kv table, inside the same transaction as the
 * row they stamp.
 */
#include "store/session_rows.hpp"

#include <algorithm>

#include <charconv>
#include <limits>

#include "common/json_file.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "store/checked_writes.hpp"
#include "store/session_fields.hpp"
#include "store/store_locked.hpp"

namespace ax {

namespace {

// An optional sign followed by digits, nothing else; anything else is 0.
std::int64_t read_clock_text(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so a plus is dropped first: "+42" reads as
  // 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: "12x" parses without an error but stops before the x, while a number
  // too large for 64 bits reports one. Either gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

Json id_only(std::string_view id) {
  Json o = Json::object();
  o["id"] = std::string(id);
  return o;
}

Json read_row_data(const std::optional<std::string>& text, std::string_view id, bool* read = nullptr) {
  if (text) {
    if (auto v = parse_lenient(*text)) {
      if (read != nullptr) *read = true;
      return std::move(*v);
    }
  }
  if (read != nullptr) *read = false;
  return id_only(id);
}

// now - last, saturated: stored times may be anything.
std::int64_t idle_ms(std::int64_t now, std::int64_t last) {
  std::int64_t d = 0;
  // An overflow can only go the way the two values compare. With `last` at the smallest value and
  // `now` 1 the result is the largest value, idle beyond every limit; in the other direction it is
  // the smallest, which counts as just active.
  if (__builtin_sub_overflow(now, last, &d)) {
    return now > last ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

Json stamp(std::int64_t lamport, std::string_view device) { return Json::array({lamport, std::string(device)}); }

}  // namespace

// --- Steps under the connection lock -----------------------------------

namespace store_locked {

std::int64_t tick_lamport_clock(SqliteDb& db, std::int64_t seen) {
  std::int64_t stored = 0;
  {
    // The inner scope ends the reading statement before the same table is written.
    Statement s = db.cached("SELECT v FROM kv WHERE k = ?");
    s.bind_text(1, "lamport");
    if (s.step() == Statement::Step::row) stored = read_clock_text(s.column_text(0).value_or(""));
  }
  // Taking the larger value keeps the clock ahead of both sides: stored 7 and seen 12 give 13,
  // while seen 0 gives 8. At the largest 64-bit value it stays put, since adding one would
  // overflow.
  std::int64_t base = std::max(stored, seen);
  std::int64_t next = base == std::numeric_limits<std::int64_t>::max() ? base : base + 1;
  db.cached("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)").bind_all("lamport", std::to_string(next)).run();
  return next;
}

bool put_session_row(const SessionStore::Locked& c, std::string_view id, const Json& data, std::int64_t lamport,
                     std::string_view device, bool deleted, bool dirty) {
  // The listing column is made from the data text as the statement stores
  // it, for older hosts of the same data folder (this one reads only
  // `data`); the fields row beside it in the same transaction. Should the
  // fields fail, the row is kept without them (it then lists from its
  // record).
  static const std::string sql =
      "INSERT OR REPLACE INTO sessions (id, data, lamport, device, deleted, dirty, listing) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, " + listing_of("?2") + ")";
  SqliteDb& db = c.db;
  // Noted before the statements: a list that asks after this write's
  // transaction ended reads the row again, whether it was kept or undone.
  c.store.note_session_row_written(c, id);
  // The record is dumped once, so the row and its fields row are made from the very same text.
  std::string text = dump_compact(data);
  Transaction tx(db);
  if (!db.cached(sql).bind_all(id, text, lamport, device, deleted, dirty).run()) return false;
  {
    // The inner transaction is committed only when the fields were written. Otherwise it takes
    // back just their part, and the outer one still commits the row.
    Transaction fields(db);
    if (put_session_fields(db, id, deleted, text)) fields.commit();
  }
  // A transaction that is not active is no failure here, because the row's own statement has
  // already succeeded by this point.
  return !tx.active() || tx.commit();
}

std::optional<SessionRow> get_session_row(SqliteDb& db, std::string_view id) {
  Statement s = db.cached("SELECT data, lamport, device, deleted, dirty FROM sessions WHERE id = ?");
  s.bind_text(1, id);
  if (s.step() != Statement::Step::row) return std::nullopt;
  auto lamport = s.column_i64(1);
  auto device = s.column_text(2);
  auto deleted = s.column_i64(3);
  auto dirty = s.column_i64(4);
  // A row lacking one of these values counts as missing. Text that is not JSON does not: such a
  // row is returned with `read` false, and so is a tombstone, with `deleted` true.
  if (!lamport || !device || !deleted || !dirty) return std::nullopt;
  auto text = s.column_text(0);
  if (!text) return std::nullopt;
  SessionRow row;
  row.data = read_row_data(text, id, &row.read);
  row.lamport = *lamport;
  row.device = std::move(*device);
  row.deleted = *deleted == 1;
  row.dirty = *dirty == 1;
  return row;
}

bool is_shown_row(const SessionRow& row, std::string_view id) {
  return !row.deleted && row.read && shown_session(row.data, id).has_value();
}

bool session_is_live(SqliteDb& db, std::string_view id) {
  // Only the tombstone flag is asked about, so a session with a damaged record still counts as
  // live.
  auto row = get_session_row(db, id);
  return row && !row->deleted;
}

bool delete_session_blobs(SqliteDb& db, std::string_view session_id) {
  // The second statement runs whatever the first gave.
  bool blobs = db.cached("DELETE FROM blobs WHERE session_id = ?").bind_all(session_id).run();
  bool parts = db.cached("DELETE FROM blob_parts WHERE session_id = ?").bind_all(session_id).run();
  return blobs && parts;
}

}  // namespace store_locked

// --- Rows ----------------------------------------------------------------

Status put_session_row_checked(SessionStore& store, std::string_view id, const Json& data, std::int64_t lamport,
                               std::string_view device, bool deleted, bool dirty) {
  Status written;
  {
    auto c = store.lock_db();
    // The failure is noted and returned after the scope, so the connection lock is not held while
    // the change is announced.
    if (!store_locked::put_session_row(c, id, data, lamport, device, deleted, dirty))
      written = std::unexpected(store_write_error());
  }
  if (written) store.notify_change("session", id);
  return written;
}

void put_session_row(SessionStore& store, std::string_view id, const Json& data, std::int64_t lamport,
                     std::string_view device, bool deleted, bool dirty) {
  // The checked form announces only a successful write. Announcing the failed one here gives one
  // announcement either way.
  if (!put_session_row_checked(store, id, data, lamport, device, deleted, dirty)) store.notify_change("session", id);
}

std::optional<SessionRow> get_session_row(SessionStore& store, std::string_view id) {
  auto c = store.lock_db();
  return store_locked::get_session_row(c.db, id);
}

std::optional<Json> get_session_json(SessionStore& store, std::string_view id) {
  auto row = get_session_row(store, id);
  // The shown rule is not applied: a live row whose text is not JSON gives {"id": id} here, where
  // get_session gives none. The field clock stays in the record.
  if (!row || row->deleted) return std::nullopt;
  return std::move(row->data);
}

namespace {

// A live row's record without its field clock; none for a missing row, a
// tombstone and text that is not JSON.
std::optional<Json> live_record(SessionStore& store, std::string_view id) {
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT data FROM sessions WHERE id = ? AND deleted = 0");
  s.bind_text(1, id);
  if (s.step() != Statement::Step::row) return std::nullopt;
  // The view points into the statement's current row, so the record has to be parsed before the
  // statement steps again or ends.
  auto text = s.column_view(0);
  if (!text) return std::nullopt;
  return record_without_clock(*text);
}

}  // namespace

std::optional<Session> get_session(SessionStore& store, std::string_view id) {
  auto record = live_record(store, id);
  if (!record) return std::nullopt;
  return shown_session(*record, id);
}

std::optional<Json> get_shown_session_json(SessionStore& store, std::string_view id) {
  auto record = live_record(store, id);
  // The Session is read only as a test. The JSON itself is returned, so keys that Session does not
  // know are kept.
  if (!record || !shown_session(*record, id)) return std::nullopt;
  return record;
}

std::vector<Json> list_session_json(SessionStore& store) {
  std::vector<Json> out;
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT data FROM sessions WHERE deleted = 0");
  while (s.step() == Statement::Step::row) {
    auto text = s.column_view(0);
    if (!text) continue;
    if (auto v = record_without_clock(*text)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<Session> list_session_briefs(SessionStore& store) {
  auto c = store.lock_db();
  // The argument is the database, so this picks the overload that takes one instead of calling
  // itself. The lock is held until that call returns.
  return list_session_briefs(c.db);
}

std::vector<Session> list_session_records(SessionStore& store) {
  auto c = store.lock_db();
  return list_session_fields(c.db);
}

std::vector<DirtySessionRow> list_dirty_session_rows(SessionStore& store) {
  std::vector<DirtySessionRow> out;
  auto c = store.lock_db();
  Statement s = c.db.cached("SELECT id, data, lamport, device, deleted FROM sessions WHERE dirty = 1");
  while (s.step() == Statement::Step::row) {
    auto id = s.column_text(0);
    auto data = s.column_text(1);
    auto lamport = s.column_i64(2);
    auto device = s.column_text(3);
    auto deleted = s.column_i64(4);
    if (!id || !data || !lamport || !device || !deleted) continue;
    // The members are filled by position, and device comes before lamport here, unlike in the
    // query. Text that is not JSON is listed as its id alone, with nothing to mark it.
    out.push_back(DirtySessionRow{read_row_data(data, *id), std::move(*device), *lamport, *deleted == 1});
  }
  return out;
}

namespace {

// The tombstone and the removals of a deletion, in one transaction, undone
// when any step fails: a crash or a failure leaves the live session with
// all it had, or the tombstone without entries, blobs or kv key — never a
// tombstone with orphans. `tombstone` makes the row's data and clock from
// the live row; none leaves the session alone (false).
template <class MakeTombstone>
Result<bool> tombstone_live_session(SessionStore& store, std::string_view id, MakeTombstone make_tombstone) {
  {
    auto c = store.lock_db();
    Transaction tx(c.db);
    // Without an active transaction each removal would stand on its own, so nothing is started.
    if (!tx.active()) return std::unexpected(store_write_error());
    auto row = store_locked::get_session_row(c.db, id);
    if (!row || row->deleted) return false;
    Json tombstone = id_only(id);
    auto stamped = make_tombstone(c.db, *row, tombstone);
    // Returning here leaves the transaction uncommitted, which undoes whatever the callback wrote.
    if (!stamped) return false;
    auto [lamport, device] = std::move(*stamped);
    // The chain stops at the first step that fails. The two flags mark the row deleted and dirty,
    // so the tombstone is listed for the push.
    bool done = store_locked::put_session_row(c, id, tombstone, lamport, device, true, true) &&
                c.db.cached("DELETE FROM entries WHERE session_id = ?").bind_all(id).run() &&
                store_locked::delete_session_blobs(c.db, id) &&
                c.db.cached("DELETE FROM kv WHERE k = ?").bind_all("mcp." + std::string(id)).run();
    if (!done || !tx.commit()) return std::unexpected(store_write_error());
  }
  store.notify_change("session", id);
  return true;
}

}  // namespace

// False covers both a session that was left alone and a store failure; the checked form tells them
// apart.
bool delete_session(SessionStore& store, std::string_view id) { return delete_session_checked(store, id).value_or(false); }

Result<bool> delete_session_checked(SessionStore& store, std::string_view id) {
  std::lock_guard write(store.write_lock());
  return tombstone_live_session(store, id, [&store, id](SqliteDb& db, const SessionRow& row, Json& tombstone)
                                                -> std::optional<std::pair<std::int64_t, std::string>> {
    // A record the screens are not shown is left as it is.
    if (!store_locked::is_shown_row(row, id)) return std::nullopt;
    // The owner is carried over only when it is a text with something in it, so an empty one
    // leaves no key in the tombstone.
    if (const Json* owner = json_member(row.data, "owner"); owner != nullptr && owner->is_string() &&
                                                              !owner->get<std::string>().empty()) {
      tombstone["owner"] = *owner;
    }
    // The tick runs inside the deletion's transaction, so a failed deletion also gives its clock
    // value back.
    return std::pair<std::int64_t, std::string>{store_locked::tick_lamport_clock(db, 0), store.device()};
  });
}

bool apply_synced_session_deletion(SessionStore& store, std::string_view id, std::int64_t lamport,
                                   std::string_view device) {
  return apply_synced_session_deletion_checked(store, id, lamport, device).value_or(false);
}

Result<bool> apply_synced_session_deletion_checked(SessionStore& store, std::string_view id, std::int64_t lamport,
                                                   std::string_view device) {
  // There is no shown test here, so a live session with a damaged record is deleted too. The clock
  // in kv is not ticked: a row at 9 and a given 5 stamp the tombstone 9, a row at 5 and a given 12
  // stamp it 12.
  return tombstone_live_session(store, id, [&](SqliteDb&, const SessionRow& row, Json&) {
    return std::optional<std::pair<std::int64_t, std::string>>{std::in_place, std::max(row.lamport, lamport),
                                                               std::string(device)};
  });
}

void claim_unowned_sessions(SessionStore& store, std::string_view owner) {
  if (owner.empty()) return;
  std::vector<std::string> ids;
  // The ids are gathered first. The listing has released the connection lock by the time the
  // patches take it, one session at a time.
  for (const Session& s : list_session_briefs(store)) {
    if (!s.owner || s.owner->empty()) ids.push_back(s.id);
  }
  Json patch = Json::object();
  patch["owner"] = std::string(owner);
  for (const auto& id : ids) patch_session_record(store, id, patch);
}

SweepResult sweep_idle_sessions(SessionStore& store, std::int64_t now) {
  SweepResult out;
  for (const Session& s : list_session_briefs(store)) {
    if (is_active_status(s.status)) continue;
    bool pinned = s.is_pinned();
    std::int64_t limit = pinned ? kPinnedDeleteAfterMs : kDeleteAfterMs;
    std::int64_t idle = idle_ms(now, s.last_activity_at);
    // Deletion is tested before archiving, since a session past its deletion limit is also past
    // the archive one. Idle for 61 days, an unpinned session is deleted and a pinned one is left
    // alone; idle for 8 days, only the unpinned one is archived.
    if (idle >= limit) {
      if (delete_session(store, s.id)) out.deleted.push_back(s.id);
    } else if (!pinned && idle >= kArchiveAfterMs && !s.is_archived()) {
      // The patch leaves `lastActivityAt` as it was, so an archived session keeps ageing towards
      // deletion. The is_archived test keeps later sweeps from stamping it again.
      Json patch = Json::object();
      patch["archivedAt"] = now;
      patch["archivedBy"] = "inactive";
      patch_session_record(store, s.id, patch);
      out.archived.push_back(s.id);
    }
  }
  return out;
}

Json sweep_idle_sessions_json(SessionStore& store) {
  SweepResult r = sweep_idle_sessions(store, now_ms());
  Json out = Json::object();
  out["archived"] = r.archived;
  out["deleted"] = r.deleted;
  return out;
}

// --- The clock and record writes -----------------------------------------

std::int64_t tick_lamport_clock(SessionStore& store, std::int64_t seen) {
  auto c = store.lock_db();
  return store_locked::tick_lamport_clock(c.db, seen);
}

Session create_session_record(SessionStore& store, const Json& fields) {
  // After a failed write this is a plain Session{}: no id, but status "idle" and `title_auto`
  // true, unlike the fallback of session_or_default.
  return create_session_record_checked(store, fields).value_or(Session{});
}

Result<Session> create_session_record_checked(SessionStore& store, const Json& fields) {
  return create_session_with_checked(store, fields, NewSessionContents{});
}

Result<Session> create_session_with_checked(SessionStore& store, const Json& fields, const NewSessionContents& contents) {
  std::int64_t now = now_ms();
  Json rec = Json::object();
  rec["id"] = uuid_v4();
  rec["space"] = nullptr;
  rec["titleAuto"] = true;
  rec["claudeSessionId"] = nullptr;
  rec["status"] = "idle";
  rec["error"] = nullptr;
  rec["createdAt"] = now;
  rec["lastActivityAt"] = now;
  rec["pinnedAt"] = nullptr;
  rec["archivedAt"] = nullptr;
  rec["archivedBy"] = nullptr;
  rec["preview"] = "";
  rec["handedOverBy"] = nullptr;
  rec["handovers"] = Json::array();
  if (fields.is_object()) {
    // The caller's keys go over the defaults, so {"status": "running"} replaces "idle", and keys
    // unknown to Session are stored as well. Anything but an object adds nothing.
    for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
  }
  // The id is taken after the overlay, so that one given by the caller becomes the row's key too.
  const std::string id = rec["id"].is_string() ? rec["id"].get<std::string>() : std::string();
  bool entries = false;
  bool blobs = false;
  {
    // The clock's tick, the row and what it starts with commit together.
    auto c = store.lock_db();
    Transaction tx(c.db);
    if (!tx.active()) return std::unexpected(store_write_error());
    const std::int64_t lamport = store_locked::tick_lamport_clock(c.db, 0);
    Json clock = Json::object();
    for (auto it = rec.begin(); it != rec.end(); ++it) {
      // The id never changes and the clock does not stamp itself. A `clock` among the caller's
      // keys is replaced by the one built here.
      if (it.key() == "id" || it.key() == "clock") continue;
      clock[it.key()] = stamp(lamport, store.device());
    }
    rec["clock"] = std::move(clock);
    bool done = store_locked::put_session_row(c, id, rec, lamport, store.device(), false, true);
    std::vector<std::size_t> taken;
    done = done && store_locked::insert_entries(c.db, id, contents.entries, true, taken);
    // Entries are announced later only if at least one was taken.
    entries = !taken.empty();
    for (const NewSessionBlob& b : contents.blobs) {
      if (!done) break;
      auto inserted = store_locked::insert_blob(c.db, id, b.sha, b.name, b.type, b.size, b.at, b.data, true);
      // A result holding false is a success that added no new blob: the work goes on, but that
      // blob causes no announcement. Only a missing result fails the creation.
      done = inserted.has_value();
      blobs = blobs || inserted.value_or(false);
    }
    for (const auto& [key, value] : contents.kv) {
      if (!done) break;
      done = c.db.cached("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)").bind_all(key, value).run();
    }
    // Leaving here undoes the tick, the row and all its contents, and nothing is announced.
    if (!done || !tx.commit()) return std::unexpected(store_write_error());
  }
  store.notify_change("session", id);
  if (entries) store.notify_change("entries", id);
  if (blobs) store.notify_change("attachment", id);
  return session_or_default(session_from_json(rec));
}

std::optional<Json> patch_session_record(SessionStore& store, std::string_view id, const Json& patch) {
  auto patched = patch_session_record_checked(store, id, patch);
  return patched ? std::optional<Json>(std::move(*patched)) : std::nullopt;
}

std::optional<Json> patch_session_record_if(SessionStore& store, std::string_view id, const Json& patch,
                                            const std::function<bool(const Json& stored)>& only_if) {
  auto patched = patch_session_record_checked(store, id, patch, only_if);
  return patched ? std::optional<Json>(std::move(*patched)) : std::nullopt;
}

Result<Json> patch_session_record_checked(SessionStore& store, std::string_view id, const Json& patch,
                                          const std::function<bool(const Json& stored)>& only_if) {
  std::lock_guard write(store.write_lock());
  Json rec;
  Status written;
  {
    // The read, the clock's tick and the write commit together: a writer
    // of the file in another process lands before the read or after the
    // write, never between them to be written over.
    auto c = store.lock_db();
    Transaction tx(c.db);
    if (!tx.active()) return std::unexpected(store_write_error());
    auto row = store_locked::get_session_row(c.db, id);
    // A record the screens are not shown is left as it is.
    if (!row || !store_locked::is_shown_row(*row, id) || !only_if(row->data)) return fail("not_found");
    rec = std::move(row->data);
    // This returns before the tick, so a patch that is not an object uses up no clock value and
    // announces nothing.
    if (!patch.is_object()) return rec;
    const std::int64_t lamport = store_locked::tick_lamport_clock(c.db, 0);
    Json clock = Json::object();
    if (rec.is_object()) {
      // Starting from the old clock keeps the stamps of untouched keys. With title at [3, A] and
      // status at [5, A], a patch of status at 9 on device B leaves title at [3, A] and sets
      // status to [9, B].
      if (const Json* old = json_member(rec, "clock"); old != nullptr && old->is_object()) clock = *old;
    }
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.key() == "id" || it.key() == "clock") continue;
      clock[it.key()] = stamp(lamport, store.device());
    }
    if (rec.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.key() == "id") continue;
        // A null in the patch is stored as null and does not remove the key. A `clock` in the
        // patch is copied here as well, which is why the real clock must be assigned after this
        // loop.
        rec[it.key()] = it.value();
      }
      // The shown rule accepts an id stored as the number 7 for the row "7"; writing the row's id
      // back turns it into text.
      rec["id"] = std::string(id);
      rec["clock"] = std::move(clock);
    }
    if (!store_locked::put_session_row(c, id, rec, lamport, store.device(), false, true) || !tx.commit())
      written = std::unexpected(store_write_error());
  }
  // A failed write is announced too, and its error is returned afterwards. The earlier returns
  // announce nothing.
  store.notify_change("session", id);
  if (!written) return std::unexpected(written.error());
  return rec;
}

}  // namespace ax
