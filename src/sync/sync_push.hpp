// The push, first phase of every round: every dirty row of the sessions
// store goes out as a sealed record, in this order: machines ("m.<id>.<
// device>"), sessions ("s.<id>.<device>"; a deleted one also removes its
// entries and attachment records from the log), one batch of at most 500
// dirty entries as one numbered segment per session ("e.<session>.<device>.
// <n>"), and attachments in parts of at most 4 MiB ("a.<session>.<tag>.<p>").
// A row is cleared only after its record was taken, and a machine or
// session row only while it still holds the uploaded version. Sessions of
// another person are neither sent nor cleared.
//
// A segment's number is stored before its upload, and a store write that
// does not take ends the push, so a number never goes out twice.
//
// Thread safety: runs inside a round (under the round lock); store work on
// the blocking pool, no store lock held across a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/sync_state.hpp"

namespace ax {

inline constexpr std::int64_t kPushEntryBatch = 500;
inline constexpr std::size_t kAttachmentPartBytes = 4194304;

Task<SyncStatusResult> push_dirty_sync_rows(SyncState& state, const Bytes& key, const std::string& user_id);

// "sync.segs.<session>": the names of the session's entries and attachment
// records known to be in the log (empty unless a JSON array of texts).
std::vector<std::string> read_session_segments(SessionStore& store, std::string_view session_id);
// Adds the name unless it is there; false when the store did not take it.
bool add_session_segment(SessionStore& store, std::string_view session_id, std::string_view name);

// The attachment's tag: the first 32 hex digits of HMAC-SHA256(key,
// "vq-attachment\n" + sha).
std::string attachment_tag(const Bytes& key, std::string_view sha);

}  // namespace ax
