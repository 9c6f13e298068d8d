// Time as the host stores and shows it: signed 64-bit milliseconds since the
// Unix epoch, written as UTC text "YYYY-MM-DDTHH:MM:SS.mmmZ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

// Any i64 works: times before 1970 included (-1 is 1969-12-31T23:59:59.999Z),
// years past 9999 get more digits, negative years keep their sign within the
// four-character minimum.
std::string format_ms_as_utc_datetime(std::int64_t ms);

// Reads the form above (and the same without milliseconds, or with an
// offset "+HH:MM" in place of Z); nullopt for anything else.
std::optional<std::int64_t> parse_utc_datetime_ms(std::string_view text);

// An RFC 3339 date-time as AWS and others write it, leniently: at least 19
// bytes "YYYY-MM-DDTHH:MM:SS" (a space for the T; the year four digits, or
// a sign and three), each field a decimal integer that may carry a sign;
// an optional "." and digits (the first three are the milliseconds); then
// the end, "Z"/"z", or an offset "+HH[:]MM"/"-HH[:]MM" (minutes 0 when
// missing). Nullopt for anything else, and for a month outside 1 to 12.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// Wall clock, milliseconds since the epoch.
std::int64_t now_ms();
// Monotonic clock, milliseconds since an arbitrary start.
std::int64_t monotonic_ms();

}  // namespace ax
