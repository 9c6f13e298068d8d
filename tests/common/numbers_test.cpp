#include "common/numbers.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(ParseDecimal, Cases) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("4630"), 4630);
  EXPECT_EQ(parse_decimal<std::uint16_t>("+80"), 80);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("0"), 0);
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

}  // namespace
}  // namespace ax
