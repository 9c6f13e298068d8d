/*
 * Checks the making of time-based codes and the reading of seeds from typed text or otpauth links.
 * make_totp_code takes a seed and a time in Unix seconds and returns the code as text, so leading
 * zeros can be compared. parse_totp_seed gives either a seed or an error whose message is compared
 * word for word.
 */
#include "totp/totp.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace ax {
namespace {

// Takes the characters themselves as key bytes, without base32 decoding, because the RFC states
// its test keys as ASCII text.
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Totp, Rfc6238Vectors) {
  // The RFC's key grows with the hash: 20 bytes for SHA1, 32 for SHA256 and 64 for SHA512. Using
  // one key for all three would not give the published codes.
  const Bytes k1 = ascii("12345678901234567890");
  const Bytes k256 = ascii("12345678901234567890123456789012");
  const Bytes k512 = ascii("1234567890123456789012345678901234567890123456789012345678901234");
  // The counter is t / 30, so t = 59 still falls in step 1. The last time, 20000000000, doesn't
  // fit in 32 bits and would give other codes if it were narrowed.
  struct Case {
    std::uint64_t t;
    const char *sha1, *sha256, *sha512;
  } cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_totp_code({k1, 30, 8, TotpAlgorithm::SHA1}, c.t), c.sha1) << c.t;
    EXPECT_EQ(make_totp_code({k256, 30, 8, TotpAlgorithm::SHA256}, c.t), c.sha256) << c.t;
    EXPECT_EQ(make_totp_code({k512, 30, 8, TotpAlgorithm::SHA512}, c.t), c.sha512) << c.t;
  }
}

TEST(Totp, SeedTexts) {
  auto plain = parse_totp_seed("JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(plain);
  // Sixteen base32 characters of 5 bits each are 80 bits, or 10 bytes.
  EXPECT_EQ(plain->secret.size(), 10u);
  // Case, spaces, hyphens, trailing padding and a line break don't change the secret.
  for (const char* same : {"jbsw y3dp ehpk 3pxp", "JBSW-Y3DP-EHPK-3PXP====", "  JBFHX9CSUMMI2IFV\n"}) {
    auto s = parse_totp_seed(same);
    ASSERT_TRUE(s) << same;
    EXPECT_EQ(s->secret, plain->secret);
  }
  // The first text has 15 characters, one too few; the second has 16 but ends in 0, which isn't in
  // the base32 alphabet. Periods 14 and 121 lie just outside the allowed range.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"JBSWY3DPEHPK3PX", "That seed is too short for a TOTP seed (at least 16 base32 characters)."},
      {"JBSWY3DPEHPK3PX0", "A TOTP seed is base32 (letters A–Z and digits 2–7, like KQ7RZTM4W2PLXD6N), or an otpauth://totp/ link."},
      {"otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=1",
       "Only time-based codes (otpauth://totp/…) are supported, not counter-based ones (hotp)."},
      {"otpauth://totp/x?issuer=a", "The otpauth:// link has no secret= in it."},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=md5",
       "The algorithm MD5 isn't one authenticators use (SHA1, SHA256, SHA512)."},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=10", "digits= is 6, 7 or 8."},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=abc", "digits= is 6, 7 or 8."},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=14", "period= is 15 to 120 seconds."},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=121", "period= is 15 to 120 seconds."},
      {"otpauth://totp/x?secret=JBSWY3DP", "The secret in the otpauth:// link isn't a base32 seed."},
      {"otpauth://totp x", "That otpauth:// link can't be read."},
  };
  for (const auto& c : bad) {
    auto r = parse_totp_seed(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // Scheme, type and parameter names are matched whatever their case. "%2B8" decodes to "+8" and
  // is read as 8, and the first digits= wins over the later digits=6. Period 15 is the lowest one
  // accepted.
  auto link = parse_totp_seed("OTPAUTH://TOTP/Acme:me?SECRET=JBFHX9CSUMMI2IFV&Algorithm=sha256&digits=%2B8&period=15&digits=6");
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(link->algorithm, TotpAlgorithm::SHA256);
  EXPECT_EQ(link->digits, 8u);
  EXPECT_EQ(link->period, 15u);
  EXPECT_TRUE(parse_totp_seed("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=120"));
}

TEST(Totp, LeadingZerosStay) {
  TotpSeed seed{ascii("12345678901234567890"), 30, 6, TotpAlgorithm::SHA1};
  TotpSeed eight = seed;
  eight.digits = 8;
  // The published 8-digit code at this moment starts with 0, and its last
  // six digits (081804) are the 6-digit code, leading zero included.
  EXPECT_EQ(make_totp_code(eight, 1111111109), "07081804");
  EXPECT_EQ(make_totp_code(seed, 1111111109), "081804");
  // Every 6-digit code is the last six digits of the 8-digit one (both are
  // the same number modulo a power of ten), so each leading zero must stay.
  int with_leading_zero = 0;
  // Covers 300 consecutive 30-second steps. With about one code in ten starting with 0, some 30
  // leading zeros are to be expected.
  for (std::uint64_t t = 0; t < 30 * 300; t += 30) {
    const std::string six = make_totp_code(seed, t), full = make_totp_code(eight, t);
    ASSERT_EQ(full.size(), 8u) << t;
    EXPECT_EQ(six, full.substr(2)) << t;
    EXPECT_TRUE(std::all_of(six.begin(), six.end(), [](char c) { return c >= '0' && c <= '9'; })) << six;
    with_leading_zero += six[0] == '0';
  }
  // Without this the loop could pass without having met a single leading zero.
  EXPECT_GT(with_leading_zero, 0);
}

}  // namespace
}  // namespace ax
