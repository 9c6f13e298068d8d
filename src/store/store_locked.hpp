// Steps of the sessions store's operations for callers that already hold
// the connection lock (several steps under one hold, or in one
// transaction). Internal to src/store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "store/sqlite.hpp"

namespace ax::store_locked {

// The SQL expression of a session row's `listing` column made from the
// record text `data` (a column or a parameter): the record without its
// field clock (about half its bytes, and no part of a listing), or NULL for
// data that is not JSON. Older hosts of the same data folder list from it;
// this one reads only `data` (session_rows.hpp).
inline std::string listing_of(std::string_view data) {
  std::string d(data);
  return "CASE WHEN json_valid(" + d + ") THEN json_remove(" + d + ", '$.clock') END";
}

std::int64_t tick_lamport_clock(SqliteDb& db, std::int64_t seen);
// The row and its fields row, the write noted in the store's written rows.
bool put_session_row(const SessionStore::Locked& c, std::string_view id, const Json& data, std::int64_t lamport,
                     std::string_view device, bool deleted, bool dirty);
std::optional<SessionRow> get_session_row(SqliteDb& db, std::string_view id);
// True when the session has a row that is not a tombstone.
bool session_is_live(SqliteDb& db, std::string_view id);
// True for a live row whose record the screens are shown (shown_session
// of its text, which read as JSON).
bool is_shown_row(const SessionRow& row, std::string_view id);
// True when both statements succeeded.
bool delete_session_blobs(SqliteDb& db, std::string_view session_id);
// append_session_entry's inserts (the session checked by the caller): the
// index of each event stored is added to `taken`; false when a statement
// failed. `texts` as append_session_entry's.
bool insert_entries(SqliteDb& db, std::string_view session_id, const std::vector<Json>& events, bool dirty,
                    std::vector<std::size_t>& taken, std::span<const std::string_view> texts = {});
// The blob row unless the session has that sha: whether a row went in;
// none when the statement failed.
std::optional<bool> insert_blob(SqliteDb& db, std::string_view session_id, std::string_view sha, std::string_view name,
                                std::string_view type, std::int64_t size, std::int64_t at,
                                std::span<const std::uint8_t> data, bool dirty);

}  // namespace ax::store_locked
