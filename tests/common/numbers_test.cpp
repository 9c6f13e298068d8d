/*
 * Pins down two readers of decimal text: a strict integer parser that takes a sign, and a stricter
 * one for settings that checks a range and answers with a sentence on refusal.
 */
#include "common/numbers.hpp"

#include <cstdint>

#include "common/env.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(ParseDecimal, Cases) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("4630"), 4630);
  EXPECT_EQ(parse_decimal<std::uint16_t>("+80"), 80);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("0"), 0);
  // One past the 16-bit maximum fails instead of wrapping to 0, and the whole text must be digits
  // after at most one sign, so spaces on either side fail too.
  for (const char* bad : {"65536", "-1", "+", "", " 80", "80 ", "+-1", "1e3", "0x10", "٣"}) {
    EXPECT_FALSE(parse_decimal<std::uint16_t>(bad)) << bad;
  }
  EXPECT_EQ(parse_decimal<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_decimal<std::int32_t>("+2147483647"), INT32_MAX);
  EXPECT_FALSE(parse_decimal<std::int32_t>("2147483648"));
  EXPECT_FALSE(parse_decimal<std::int32_t>("-"));
  EXPECT_FALSE(parse_decimal<std::int32_t>("--1"));
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

// A numeric setting's range holds both its ends; out of it, and anything
// that is not plain digits, gives the sentence.
TEST(NumberSetting, TheRangeAndItsSentence) {
  const NumberSetting runs{"RUNS", 1, 1000};
  const std::string said = "RUNS: a number from 1 to 1000";
  struct Row {
    std::optional<std::string> text;
    std::optional<std::uint64_t> value;  // when read
    bool refused;
  };
  // Unset and empty both succeed with no value, while "+1000" is refused though parse_decimal
  // takes a plus sign. The last row is too big for 64 bits and gets the same sentence as 1001.
  const Row rows[] = {
      {std::nullopt, std::nullopt, false}, {"", std::nullopt, false}, {"1", 1, false},
      {"1000", 1000, false},               {"+1000", {}, true},       {"+", {}, true},
      {"0", {}, true},                     {"1001", {}, true},
      {"5000", {}, true},                  {"-1", {}, true},          {" 5", {}, true},
      {"99999999999999999999999", {}, true},
  };
  for (const Row& row : rows) {
    const NumberSettingValue got = number_setting_value(runs, row.text);
    if (row.refused) {
      EXPECT_EQ(got, std::unexpected(said)) << row.text.value_or("(unset)");
    } else {
      // Success is asserted first because the next line dereferences the result, which may still
      // hold an empty optional.
      ASSERT_TRUE(got) << row.text.value_or("(unset)");
      EXPECT_EQ(*got, row.value) << row.text.value_or("(unset)");
    }
  }
  // The fourth field goes in right after "a number", so it brings its own leading space.
  EXPECT_EQ(number_setting_value(NumberSetting{"MB", 1, 4, " of MiB"}, "9"), std::unexpected("MB: a number of MiB from 1 to 4"));
}

}  // namespace
}  // namespace ax
