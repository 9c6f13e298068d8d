// The session records' readings (store/session_record.hpp) kept in a table
// of their own, `session_fields`, one row per session row with one column
// per member of Session, so that listing sessions reads short rows of plain
// values instead of parsing each record's JSON.
//
// A fields row holds: `row` (the session row's rowid, which keeps the
// listing in the database's order), `session` (its id), `deleted` (its
// tombstone flag), `readable` (0 when the record is not one the screens
// are shown, store/session_record.hpp shown_session: listings leave it
// out), and the members: texts and integers,
// NULL for an absent optional, the space and the agent choice as columns
// of their parts, the members that are JSON values as their compact text;
// then, for a row whose record reads, its listing pack (ListingPack: what
// the screens' list reads of it, in one value), and two columns hosts
// before the pack wrote their list's text in (`listing_text`,
// `listing_spans`: NULL now, so that such a host lists from the record).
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
// The columns' order: a member added later goes at the end (and every
// row is made again when an older table gets it). An index,
// `session_fields_brief`, keeps for each row in the database's order the
// members the start and the lists' refresh read of every session
// (list_session_briefs), so those read only it.
//
// Thread safety: plain functions; the caller holds the connection lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// Every live session whose record reads, in the database's order, with
// only the members the brief index keeps (id, space, machine, the choice's
// profile and model, profile label, status, times, owner, claude session
// id, folder; the others as a new Session has them): read from that index
// alone when every session row has fields, else as list_session_fields.
std::vector<Session> list_session_briefs(SqliteDb& db);

// Whether every session row has a fields row (a failed count reads as
// not), and how many session rows there are.
bool every_session_has_fields(SqliteDb& db, std::int64_t& sessions);

// The texts of a session's brief (the members the screens' list chooses,
// counts, orders and works out its items by), in the order a listing pack
// keeps them.
struct SessionBrief {
  enum Text : std::uint8_t {
    id,
    space_id,
    space_name,
    space_slug,
    machine_id,
    profile,
    model,
    profile_label,
    status,
    owner,
    kTexts
  };
  using Texts = std::array<const std::string*, kTexts>;
  // The session's texts in that order, each pointing into `session`; none
  // for an absent space, profile label or owner.
  static Texts texts_of(const Session& session);
};

// What a fields row keeps for the screens' list in one value (column
// `listing_pack`, written for every row whose record reads): the session's
// brief (its texts; bit t of `present` for each that is not none), its
// times (`pinned_at` and `archived_at` only with their bits), and, with
// kText, the listing text and spans of ListedText. Read in place: the views
// point into the value read.
struct ListingPack {
  static constexpr std::uint32_t kPinned = 1u << SessionBrief::kTexts;
  static constexpr std::uint32_t kArchived = 1u << (SessionBrief::kTexts + 1);
  static constexpr std::uint32_t kText = 1u << (SessionBrief::kTexts + 2);
  std::uint32_t present = 0;
  std::int64_t last_activity_at = 0, pinned_at = 0, archived_at = 0;
  std::array<std::string_view, SessionBrief::kTexts> texts;
  std::optional<std::string_view> text;
  std::string_view spans;
};
// None for a value that is not a pack of this form.
std::optional<ListingPack> read_listing_pack(std::string_view pack);

// A session's record as the screens' list writes it. For a row whose
// record (without its field clock) has only Session's members: the
// record's members as compact JSON text (`text`: "name":value pairs joined
// by commas, in their order, without the braces; what dump_compact gives
// for them) with where each of Session's members lies in it
// (`member_span`). For any other row no text, and the record as read
// without its field clock (`record`).
//
// The text and spans are made by every write of the fields row (in its
// listing pack); a fields row written by a host that knows nothing of the
// pack has none.
struct ListedText {
  std::optional<std::string_view> text;
  std::string_view spans;        // the members' places in `text`, eight bytes each
  const Json* record = nullptr;  // when there is no text
  // Where member `index` of the record's member list (name and value)
  // starts and ends in `text`; none when the record does not have it.
  std::optional<std::pair<std::size_t, std::size_t>> member_span(std::size_t index) const;
  // Whether `spans` is of the length a fields row writes.
  static bool spans_fit(std::string_view spans);
};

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
