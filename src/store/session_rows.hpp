// Session rows of the sessions store, the store's Lamport clock and the
// writes that create and change session records.
//
// Every row is a replicated row: `data` (the record as compact JSON),
// `listing` (the record without its field clock, made by each write from
// `data` for older hosts of the same data folder, which list from it; this
// host never reads it, since a program that writes `data` alone leaves it
// stale), beside it the record read as a Session in a row of its own
// (session_fields.hpp; what list_session_records and the screens' list
// read),
// `lamport` and `device` of its last write, `deleted` (a tombstone) and
// `dirty` (not yet pushed). Rows are never removed; deleting a session
// leaves a tombstone holding only `id` (and a non-empty `owner`). Every
// local write takes a fresh clock value, this computer's device and dirty 1.
//
// All calls block (see session_store.hpp: call them from coroutines through
// run_blocking). None reports a store failure: reads give none or an empty
// list, writes are dropped. A session whose row is a tombstone reads as
// missing everywhere except `get_session_row` and the dirty list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "store/session_fields.hpp"
#include "store/session_record.hpp"
#include "store/session_store.hpp"

namespace ax {

struct SessionRow {
  Json data;  // text that is not JSON reads as {"id": <row id>}
  bool read = true;  // false: the text was not JSON
  std::int64_t lamport = 0;
  std::string device;
  bool deleted = false;
  bool dirty = false;
};

struct DirtySessionRow {
  Json data;
  std::string device;
  std::int64_t lamport = 0;
  bool deleted = false;
};

// Writes the row whole, then announces ("session", id) — also when the
// statement failed.
void put_session_row(SessionStore& store, std::string_view id, const Json& data, std::int64_t lamport,
                     std::string_view device, bool deleted, bool dirty);

std::optional<SessionRow> get_session_row(SessionStore& store, std::string_view id);
// The record of a live session; none for a missing row or a tombstone.
std::optional<Json> get_session_json(SessionStore& store, std::string_view id);
// The live session as the screens are shown it, read as a Session; none
// where get_shown_session_json gives none (what the list leaves out is no
// session to act on).
std::optional<Session> get_session(SessionStore& store, std::string_view id);
// The record of a live session as the screens are shown it, without its
// field clock: none for a missing row, a tombstone, and a record that is
// not one they are shown (shown_session: text that is not JSON or nests
// too deep, a record without its row's id), as the list leaves it out.
std::optional<Json> get_shown_session_json(SessionStore& store, std::string_view id);

// Every live row's record without its field clock, in the database's
// order; rows whose data is not JSON text are left out. For listings: a
// record to change is read with get_session_json.
std::vector<Json> list_session_json(SessionStore& store);
// Every live session with the members the brief index keeps (id, space,
// machine, choice's profile and model, profile label, status, times,
// owner, claude session id, folder; session_fields.hpp), in the
// database's order; records that do not read are left out. What reads
// every session for those members reads this, not each whole fields row.
std::vector<Session> list_session_briefs(SessionStore& store);
// Every live row's record read as a Session, from its fields row (a row
// without one from its record), in the database's order; records that do
// not read are left out.
std::vector<Session> list_session_records(SessionStore& store);
// Every row with dirty 1, tombstones included.
std::vector<DirtySessionRow> list_dirty_session_rows(SessionStore& store);

// Turns a live session into a tombstone and removes its entries, blobs,
// blob parts and kv "mcp.<id>", all in one transaction under the session
// write lock; when any step fails nothing changes. A missing or already
// deleted session is left alone, and so is one whose record the screens
// are not shown (get_session: it stays as it is). ("session", id) follows
// a deletion. True when this call turned the session into a tombstone.
bool delete_session(SessionStore& store, std::string_view id);

// A deletion that another device sent, for a session that lives here: the
// same transaction as delete_session, the tombstone holding only `id`,
// stamped with the larger of the local and the given lamport and with the
// given device, dirty 1 (so the push sends the deletion on). The caller
// holds the session write lock. True when the session became a tombstone.
bool apply_synced_session_deletion(SessionStore& store, std::string_view id, std::int64_t lamport,
                                   std::string_view device);

// Gives `owner` to every live session whose owner is missing, not a text
// or empty (each change on its own). Nothing for an empty owner. Reads the
// briefs.
void claim_unowned_sessions(SessionStore& store, std::string_view owner);

struct SweepResult {
  std::vector<std::string> archived;
  std::vector<std::string> deleted;
};
inline constexpr std::int64_t kArchiveAfterMs = 604800000;        // 7 days
inline constexpr std::int64_t kDeleteAfterMs = 5184000000;        // 60 days
inline constexpr std::int64_t kPinnedDeleteAfterMs = 7776000000;  // 90 days

// Skips running and needs_you sessions; deletes those idle past their
// limit (60 days, 90 when pinned; `deleted` lists only the deletes that
// went through); archives unpinned, unarchived ones idle
// for 7 days with {"archivedAt": now, "archivedBy": "inactive"}.
SweepResult sweep_idle_sessions(SessionStore& store, std::int64_t now);
// The sweep at the current time as {"archived": [...], "deleted": [...]}.
Json sweep_idle_sessions_json(SessionStore& store);

// --- The clock and record writes ---------------------------------------

// max(stored "lamport", seen) + 1, stored back and returned, under one
// hold of the connection lock. A missing or non-integer stored value is 0.
std::int64_t tick_lamport_clock(SessionStore& store, std::int64_t seen);

// A new record: the fourteen creation defaults (a new UUID as `id`), then
// the caller's keys (an `id` among them replaces the new one), then the
// field clock stamping every key with one new clock value. Written dirty;
// returns it read as a Session (the default Session when it does not read).
Session create_session_record(SessionStore& store, const Json& fields);

// Sets the patch's keys (never `id`) in the stored record, restamping only
// those keys in the field clock; holds the session write lock from the
// read to the write, and the read, the clock's tick and the write are one
// transaction (another process's write of the row never falls between
// them). None for a missing or deleted session, and for one whose record
// the screens are not shown (get_session), which stays as it is. A patch
// that is not an object returns the stored record unchanged, writing
// nothing.
std::optional<Json> patch_session_record(SessionStore& store, std::string_view id, const Json& patch);
// The same, only when `only_if` holds for the stored record, which it is
// asked inside that transaction, under the store's locks (none when it
// does not); it must not call the store.
std::optional<Json> patch_session_record_if(SessionStore& store, std::string_view id, const Json& patch,
                                            const std::function<bool(const Json& stored)>& only_if);

}  // namespace ax
