// Applying the records other computers of the person put into the log:
// sessions merged field by field under their field clocks (a deletion
// always wins and is final, a title a person set beats an automatic one),
// machines replaced whole by a newer record, entries appended, attachments
// joined from their parts and checked against their SHA-256, fresh notices
// handed to the notice listener and the other subsystems' records to the
// record listeners. A record that is malformed, stale or names something
// missing changes nothing and is not reported; a store write that did not
// take is ("not_saved" with the store's reason), and the pull takes the
// record again at its next pass.
//
// Thread safety: `apply_sync_record` blocks on the store (call it from the
// blocking pool); the pull applies one record at a time. A session record
// is applied under the session write lock; listeners are called with no
// lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

class SyncState;

// A write's stamp: ordered by lamport, then by device byte by byte, then by
// length.
struct ClockStamp {
  std::int64_t lamport = 0;
  std::string device;
};

// True when `a` is strictly greater than `b`.
bool clock_is_newer(const ClockStamp& a, const ClockStamp& b);

struct RecordMeta {
  std::string device;
  std::int64_t lamport = 0;
  bool deleted = false;
};

// The record's "meta": none unless an object with a number "lamport" and a
// text "device"; "deleted" counts only as the boolean true.
std::optional<RecordMeta> read_record_meta(const Json& meta);

// One field's entry of a field clock ([lamport, device, ...]); none for any
// other form or a missing clock.
std::optional<ClockStamp> read_field_clock(const Json& clock, std::string_view field);

// JSON equality as the merge needs it: numbers equal only as two integers
// or two floating values of the same value, objects regardless of member
// order.
bool sync_json_equal(const Json& a, const Json& b);

// `text`: the text the record was read from, when known; the entries it
// holds as dump_compact writes them are stored as they came.
Status apply_sync_record(SyncState& state, const Json& record, std::string_view text = {});

}  // namespace ax
