// The pull, last phase of a round: lists the log after the stored cursor
// in pages of 1000, fetches every listed record that is not removed, in the
// order machines, sessions, entries, then the rest (by seq within a kind),
// opens each with the sessions key and applies it (sync_apply.hpp). The
// cursor moves to the greatest listed seq only at the end of a complete
// pull and only while the key stayed the same; never past a record whose
// store write did not take (nor past the entries and attachments of a
// session whose record did not): the cursor stops below the first of them,
// the pass fails with "Changes from your other computers could not be
// stored here (<reason>): they are taken again at the next sync." and the
// next pass applies again what lies past the cursor (every apply is safe
// to repeat).
//
// Listed items at or before the cursor are not new and are dropped; a page
// that brings nothing new ends the listing, so a relay that answers full
// pages without a rising seq cannot keep a pass going. One pass holds at
// most kPullMostItems items: a longer log goes on in a round asked for at
// once, from the cursor the pass stored.
//
// A fetch answered 404 or 410 (the record went meanwhile) passes the item
// over; any other status outside 200-299 fails the pull with "the relay log
// answered <status>" and keeps the cursor, so nothing is lost to a relay
// that fails for a moment.
//
// Notices: `post_sync_notice` puts a short-lived record "n.<id>" into the
// log and remembers it in "sync.notices"; each round removes this host's
// notices older than a day. One lock guards that list, so a notice posted
// during a clean-up stays in it.
//
// Thread safety: the pull and the clean-up run inside a round; posting runs
// in its caller's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/sync_state.hpp"

namespace ax {

inline constexpr std::int64_t kLogPage = 1000;
inline constexpr std::size_t kPullMostItems = 20 * kLogPage;
inline constexpr std::int64_t kNoticeKeepMs = 86400000;

struct LogListingItem {
  std::string id;
  std::int64_t seq = 0;
  bool deleted = false;
};

// The usable items of a listing answer, in its order.
std::vector<LogListingItem> read_log_listing(const Json& answer);
// Stable: machines, sessions, entries, then every other kind; by seq within.
void sort_log_items(std::vector<LogListingItem>& items);

Task<SyncStatusResult> pull_sync_records(SyncState& state, const Bytes& key, std::uint64_t generation,
                                         const std::string& user_id);

Task<Result<void>> post_sync_notice(SyncState& state, Json notice);

Task<SyncStatusResult> clean_up_sync_notices(SyncState& state);

// "sync.notices": [{"id", "at"}...] (empty unless a JSON array).
std::vector<Json> read_sync_notices(SessionStore& store);

}  // namespace ax
