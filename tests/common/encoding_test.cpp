/*
 * Pins the base64, hex and percent-encoding helpers by exact text. The base64 readers differ in
 * which alphabet, padding and stray characters they accept, so the same inputs are run through
 * several of them and the results set side by side. Round trips over growing inputs then cover the
 * ways a text can end.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

std::string str(const std::optional<Bytes>& b) { return b ? std::string(as_text(*b)) : "<none>"; }

TEST(Base64, EncodesBothAlphabets) {
  EXPECT_EQ(base64_encode(as_bytes("")), "");
  EXPECT_EQ(base64_encode(as_bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(as_bytes("foobar")), "Zm9vYmFy");
  // In groups of six bits these bytes are 62, 63, 63, 62, the two values for which the alphabets
  // use different symbols.
  Bytes hi = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64_encode(hi), "+//+");
  EXPECT_EQ(base64url_encode(hi), "-__-");
  EXPECT_EQ(base64url_encode(as_bytes("fo")), "Zm8");
}

TEST(Base64, StrictAndLenientReaders) {
  // Zm8 and Zm9 end in symbols 60 and 61. Two bytes use only the upper four bits of the third
  // symbol, so the 1 left in Zm9 is dropped by the readers that return "fo" and refused by the
  // strict ones.
  struct Case {
    const char* text;
    const char* url_strict;   // base64url_decode_strict
    const char* url_unpadded;  // base64url_decode_unpadded
    const char* url_lenient;  // base64url_decode_lenient
    const char* std_strict;   // base64_decode_strict
  } cases[] = {
      {"Zm8", "fo", "fo", "fo", "<none>"},
      {"Zm8=", "<none>", "<none>", "fo", "fo"},
      {"Zm9vYmFy", "foobar", "foobar", "foobar", "foobar"},
      {"Zm9", "<none>", "fo", "fo", "<none>"},       // unused bits set: not canonical
      {"Z", "<none>", "<none>", "<none>", "<none>"},     // one symbol over
      {"-__-", "\xfb\xff\xfe", "\xfb\xff\xfe", "\xfb\xff\xfe", "<none>"},
      {"+//+", "<none>", "<none>", "\xfb\xff\xfe", "\xfb\xff\xfe"},
      {"Zm 8", "<none>", "<none>", "<none>", "<none>"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(base64url_decode_strict(c.text)), c.url_strict) << c.text;
    EXPECT_EQ(str(base64url_decode_unpadded(c.text)), c.url_unpadded) << c.text;
    EXPECT_EQ(str(base64url_decode_lenient(c.text)), c.url_lenient) << c.text;
    EXPECT_EQ(str(base64_decode_strict(c.text)), c.std_strict) << c.text;
  }
  EXPECT_EQ(str(base64_decode_lenient("Zm9v\nYmFy")), "foobar");
}

TEST(Base64, LenientReaderOfScreensText) {
  // This reader takes either alphabet, padded or not, and skips white space, even a no-break
  // space, yet it still refuses unused bits that are set, as in "Zm9=".
  struct Case {
    const char* text;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"Zm9vYmFy", "foobar"}, {"Zm9v\u00a0Ym Fy\n", "foobar"}, {"Zm8=", "fo"}, {"Zm8", "fo"},
      {"-_8=", "\xfb\xff"},   {"Zm9=", nullptr},                 {"Z", nullptr}, {"Zm*v", nullptr},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    auto out = decode_base64_lenient(text);
    if (c.out == nullptr) {
      EXPECT_FALSE(out) << c.text;
    } else {
      ASSERT_TRUE(out) << c.text;
      EXPECT_EQ(std::string(out->begin(), out->end()), c.out) << c.text;
    }
  }
}

// Every length, so that each reader meets every way a text ends (whole
// groups of four, and two or three symbols over), and a symbol that is none
// at every place.
TEST(Base64, EveryLengthReadsBackAndABadSymbolAnywhereIsRefused) {
  // Starts empty and gains one byte at the end of each round, so lengths 0 to 39 are tried.
  Bytes bytes;
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const std::string padded = base64_encode(bytes), url = base64url_encode(bytes);
    EXPECT_EQ(base64_decode_strict(padded), bytes);
    EXPECT_EQ(base64_decode_lenient(padded), bytes);
    EXPECT_EQ(decode_base64_lenient(padded), bytes);
    EXPECT_EQ(decode_base64_lenient(url), bytes);
    EXPECT_EQ(base64url_decode_strict(url), bytes);
    EXPECT_EQ(base64url_decode_unpadded(url), bytes);
    EXPECT_EQ(base64url_decode_lenient(padded), bytes);
    for (std::size_t at = 0; at < url.size(); ++at) {
      std::string bad = url;
      bad[at] = '*';
      EXPECT_FALSE(base64url_decode_strict(bad)) << bad;
      EXPECT_FALSE(decode_base64_lenient(bad)) << bad;
    }
    // The cast keeps the low eight bits: for n = 7, 0xA5 ^ 259 is 0x1A6, stored as 0xA6.
    bytes.push_back(static_cast<std::uint8_t>(0xA5 ^ (n * 37)));
  }
}

TEST(Hex, RoundTripAndRefusals) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), b);
  // An odd number of digits is refused, as is a character that is no hex digit.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(is_lower_hex("0af9"));
  EXPECT_FALSE(is_lower_hex("0AF9"));
}

TEST(Percent, ComponentsAndForms) {
  EXPECT_EQ(percent_encode_component("a b/é~"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(percent_encode_component("!'()*"), "%21%27%28%29%2A");
  EXPECT_EQ(percent_encode_uri_component("a b/é~!'()*%+"), "a%20b%2F%C3%A9~!'()*%25%2B");
  // Form rules write a space as + and so must escape a real +, which lets the decoder on the next
  // line restore both.
  EXPECT_EQ(form_encode_component("a b/é~*-._!+"), "a+b%2F%C3%A9%7E*-._%21%2B");
  EXPECT_EQ(percent_decode_form(form_encode_component("my folder/ü+x")), "my folder/ü+x");
  EXPECT_EQ(percent_decode("a%20b%2f"), "a b/");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode_form("a+b%2B"), "a b+");
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_FALSE(percent_decode("%4"));
}

}  // namespace
}  // namespace ax
