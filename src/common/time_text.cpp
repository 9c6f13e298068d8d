/*
 * Converts between milliseconds since 1970-01-01 UTC and date-time text, and reads the clocks.
 * Both directions go through a count of whole days; the two calendar functions are inverses that
 * start the year on 1 March, so the leap day comes last, and group years into eras of 400. Of the
 * two parsers, parse_utc_datetime_ms demands a zone and rejects text after it, while
 * parse_rfc3339_millis also takes a space for the T and reads a missing zone as UTC.
 */
#include "common/time_text.hpp"

#include <chrono>

#include <fmt/format.h>

namespace ax {

namespace {

// Plain division rounds toward zero, which would misplace times before 1970. For -1 and 1000, q is
// 0 with remainder -1, the signs differ, and the result is -1. b must not be 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (the era method).
constexpr Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. For 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which gives day 1, month 1 and year 1970.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: one per 1460 days, less one per century. The
  // last term keeps the era's final day in year 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0 to February as 11. (153 * mp + 2) / 5 is the number of days
  // before month mp: 0, 31, 61 and so on.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, hence the added 1.
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The same steps backwards: 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080,
// and 4 * 146097 + 135080 - 719468 is 0.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// For -1, millis is 999, secs and days are -1 and sod is 86399, giving 1969-12-31T23:59:59.999Z.
std::string format_ms_as_utc_datetime(std::int64_t ms) {
  // Split with floor division so that times before the epoch count back.
  const std::int64_t millis = ms - floor_div(ms, 1000) * 1000;
  const std::int64_t secs = floor_div(ms, 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, sod / 3600,
                     (sod / 60) % 60, sod % 60, millis);
}

std::optional<std::int64_t> parse_utc_datetime_ms(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    // The zone's digits are asked for before their presence is known, so the bound is tested here.
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The shortest form is 19 characters and a Z. The size test comes first and keeps the fixed
  // indexes in range.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Second 60, a leap second, is accepted and counts as second 0 of the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t pos = 19;
  int millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    std::string_view frac = t.substr(start, pos - start);
    // Three digits exactly: .5 goes 5, 50, 500, and .1239 gives 123, cut rather than rounded.
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  std::int64_t offset_s = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':') return std::nullopt;
    offset_s = (*oh * 3600 + *om * 60) * (t[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  // The offset is subtracted because local time runs ahead of UTC by it: 12:00+02:00 has offset_s
  // 7200 and is 10:00 UTC.
  const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *s - offset_s;
  return secs * 1000 + millis;
}

namespace {

// A decimal integer with an optional leading sign, the whole slice.
std::optional<std::int64_t> parse_int_slice(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Refuses an empty slice and a sign with no digits.
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');  // at most 4 bytes: no overflow
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  std::optional<std::int64_t> year;
  if (t[0] == '+' || t[0] == '-') {
    // The sign takes one of the year's four places, so the other fields keep their offsets: -001
    // is year -1.
    if (t.substr(1, 3).find_first_not_of("0123456789") == std::string_view::npos) year = parse_int_slice(t.substr(0, 4));
  } else if (t.substr(0, 4).find_first_not_of("0123456789") == std::string_view::npos) {
    year = parse_int_slice(t.substr(0, 4));
  }
  auto month = parse_int_slice(t.substr(5, 2)), day = parse_int_slice(t.substr(8, 2)),
       hour = parse_int_slice(t.substr(11, 2)), minute = parse_int_slice(t.substr(14, 2)),
       second = parse_int_slice(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    std::string_view frac = t.substr(start, pos - start);
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  std::int64_t offset_minutes = 0;
  if (pos < t.size() && t[pos] != 'Z' && t[pos] != 'z') {
    if (t[pos] != '+' && t[pos] != '-') return std::nullopt;
    std::string offset;
    // Without colons, +02:30 and +0230 read alike, as 2 * 60 + 30 = 150 minutes; +02 has no
    // minutes and gives 120.
    for (char c : t.substr(pos + 1))
      if (c != ':') offset += c;
    auto hours = offset.size() >= 2 ? parse_int_slice(std::string_view(offset).substr(0, 2)) : std::nullopt;
    if (!hours) return std::nullopt;
    auto minutes = offset.size() >= 4 ? parse_int_slice(std::string_view(offset).substr(2, 2)) : std::nullopt;
    offset_minutes = (*hours * 60 + minutes.value_or(0)) * (t[pos] == '+' ? 1 : -1);
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), 1) + (*day - 1);
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return secs * 1000 + millis;
}

// Wall-clock time, which can jump when the system clock is set.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Never runs backwards, but its zero is arbitrary: use it for differences, not beside now_ms.
std::int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ax
