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
// leaves the row without fields instead of with stale ones. Fields are
// only ever made from the record text `data` itself, never from the row's
// `listing` column, which a program that writes `data` alone leaves as it
// was. A session row without fields is read from its record; opening the
// store gives every such row its fields again.
//
// Thread safety: plain functions; the caller holds the connection lock.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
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
// fields rows, and for a session row without one from its record.
std::vector<Session> list_session_fields(SqliteDb& db);

// A live session as the screens' list reads it. For a row whose record
// (without its field clock) has only Session's members: the Session
// with the members the list works from (id, space, machine, the choice's
// profile and model, profile label, status, times, owner; the others as a
// new Session has them) and the record's members as compact JSON text (`text`:
// "name":value pairs joined by commas, in their order, without the braces;
// what dump_compact gives for them) with where each of Session's members
// lies in it (`member_span`). For any other row no text, and the record as
// read without its field clock (`record`), the Session read from it.
//
// The text and spans are made by every write of the fields row; a fields
// row written by a host that knows nothing of them has neither.
struct ListedSession {
  Session session;
  std::optional<std::string> text;
  std::string spans;  // the members' places in `text`, eight bytes each
  Json record;        // when there is no text
  // Where member `index` of the record's member list (name and value)
  // starts and ends in `text`; none when the record does not have it.
  std::optional<std::pair<std::size_t, std::size_t>> member_span(std::size_t index) const;
};

// Every live session whose record reads, in the database's order.
std::vector<ListedSession> list_session_listings(SqliteDb& db);

// A record text as the listings read it: without its field clock; none
// for text that is not JSON.
std::optional<Json> record_without_clock(std::string_view data);

// The migration step: makes the table and its triggers, adds the columns
// an older table lacks, makes every fields row again once where they may
// have been made from the `listing` column (the database's user version
// below 1), and gives every session row without fields its fields. A
// sessions table without a `data` column is left alone.
Status add_session_fields_table(SqliteDb& db);

}  // namespace ax
