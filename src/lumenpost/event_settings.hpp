// The event link's environment settings, read at every call: a value that
// is unset, empty or not a whole decimal number gives the default.
//
//   VQ_EVENTS_PING_S           seconds between pings on an open stream (25);
//                              unsigned, an optional "+"; 0 gives 25
//   VQ_EVENTS_RUNNING_MS       quiet time before a batch goes to a running
//                              session (300)
//   VQ_EVENTS_MERGE_MS         longest wait of a batch after its first
//                              delivery (30000)
//   VQ_EVENTS_QUIET_MS         quiet time before a batch goes to any
//                              session (5000)
//   VQ_EVENTS_RESUME_WATCH_MS  how long a woken session is watched
//                              (1800000)
// The millisecond settings are signed: zero and negative values come back
// as they are.
//
// Thread safety: reads the environment only.
#pragma once

#include <cstdint>

namespace ax {

std::uint64_t events_ping_seconds();
std::int64_t events_running_ms();
std::int64_t events_merge_ms();
std::int64_t events_quiet_ms();
std::int64_t events_resume_watch_ms();

// A signed decimal setting, or `fallback`.
std::int64_t events_ms_setting(const char* name, std::int64_t fallback);

}  // namespace ax
