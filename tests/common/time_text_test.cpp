/*
 * Checks the conversion between milliseconds since 1970 and UTC date texts, with a strict reader
 * and a lenient one. The writer's output must read back to the same number. The tables reach
 * before 1970, past year 9999 and below year 0, where sign and width matter.
 */
#include "common/time_text.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(TimeText, FormatsAnyMillisecondCount) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {1767225599999, "2025-12-31T23:59:59.999Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {-62167219200001, "-001-12-31T23:59:59.999Z"},
  };
  // Counts below zero round down, so -1 is the last millisecond of 1969. Below year 0 the sign
  // takes one of the four places: -001.
  for (const auto& c : cases) EXPECT_EQ(format_ms_as_utc_datetime(c.ms), c.text) << c.ms;
}

TEST(TimeText, ParsesWhatItWritesAndOffsets) {
  for (std::int64_t ms : {0LL, -1LL, 951782400000LL, 1767225599999LL})
    EXPECT_EQ(parse_utc_datetime_ms(format_ms_as_utc_datetime(ms)), ms);
  EXPECT_EQ(parse_utc_datetime_ms("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(parse_utc_datetime_ms("1970-01-01T00:00:01.5Z"), 1500);
  // The strict reader refuses a time without a zone and text after it.
  for (const char* bad : {"", "1970-01-01", "1970-13-01T00:00:00Z", "1970-01-01T00:00:00", "1970-01-01T00:00:00Zx"})
    EXPECT_FALSE(parse_utc_datetime_ms(bad)) << bad;
}

TEST(TimeText, ReadsRfc3339Leniently) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01 00:00:01.5+00:00", 1500},
      {"1970-01-01T00:00:01.5", 1500},            // no zone: UTC
      {"1970-01-01T00:00:00.123456789z", 123},    // further digits ignored
      {"1970-01-01T00:00:00.Z", 0},               // a fraction of no digits
      {"2027-01-01T02:00:00+02:00", 1798761600000},
      {"2027-01-01T02:00:00+0200", 1798761600000},
      {"2027-01-01T02:00:00+02", 1798761600000},  // minutes missing: 0
      {"2026-12-31T22:30:00-01:30", 1798761600000},
      {"2027-01-01T00:00:00Z", 1798761600000},
      {"-001-12-31T23:59:59Z", -62167219201000},
      {"+001-01-01T00:00:00Z", -62135596800000},
      {"2027-01-01T00:00:00A", std::nullopt},     // another letter
      {"2027-01-01T00:00:00+x", std::nullopt},    // offset hours not a number
      {"2027-01-01", std::nullopt},               // no time
      {"2027/01/01T00:00:00Z", std::nullopt},
      {"2027-0x-01T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
  };
  // The offset is subtracted: 02:00 at +02:00 and 22:30 at -01:30 the evening before are both
  // midnight UTC. Unlike the strict reader, this one takes a missing zone as UTC, but an unknown
  // zone letter still fails.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace ax
