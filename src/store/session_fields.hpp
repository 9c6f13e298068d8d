// The session records' readings (store/session_record.hpp) kept in a table
// of their own, `session_fields`, one row per session row with one column
// per member of Session, so that listing sessions reads short rows of plain
// values instead of parsing each record's JSON.
//
// A fields row holds: `row` (the session row's rowid, which keeps the
// listing in the database's order), `session` (its id), `deleted` (its
// tombstone flag), `readable` (0 when the record does not read as a
// Session: listings leave it out), and the members: texts and integers,
// NULL for an absent optional, the space and the agent choice as columns
// of their parts, the members that are JSON values as their compact text.
// The session row's record text (`data`, the replicated form) is not
// changed by any of this.
//
// Staying true: every write of a session row writes its fields row beside
// it (store_locked::put_session_row). Triggers of the database take the
// fields row away whenever its session row is inserted, replaced, changed
// or removed by any program, so a host that knows nothing of the table
// leaves the row without fields instead of with stale ones. A session row
// without fields is read from its listing text, else its record; opening
// the store gives every such row its fields again.
//
// Thread safety: plain functions; the caller holds the connection lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"
#include "store/sqlite.hpp"

namespace ax {

// Writes the fields row of the session row just inserted on this
// connection (its rowid is the connection's last insert): the reading of
// its record text `data`. False when the statement failed.
bool put_session_fields(SqliteDb& db, std::string_view id, bool deleted, std::string_view data);

// Every live session whose record reads, in the database's order: from the
// fields rows, and for a session row without one from its listing text,
// else its record.
std::vector<Session> list_session_fields(SqliteDb& db);

// A record as the listings read one without fields: its `listing` text,
// else its `data` without the field clock; none for text that is not JSON.
std::optional<Json> listing_record(const std::optional<std::string_view>& listing,
                                   const std::optional<std::string_view>& data);

// The migration step: makes the table and its triggers, adds the columns
// an older table lacks, and gives every session row without fields its
// fields. A sessions table without a `data` column is left alone.
Status add_session_fields_table(SqliteDb& db);

}  // namespace ax
