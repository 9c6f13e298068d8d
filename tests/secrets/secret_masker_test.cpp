#include "secrets/secret_masker.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace ax {
namespace {

std::string mask(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view text) {
  return mask_secret_values(build_secret_masker(pairs), text);
}

TEST(Masker, EveryForm) {
  const std::string v = "p@ss w/rd\"é";
  const std::string M = "[secret PW]";
  std::string json = R"(p@ss w/rd\"é)";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"raw " + v + " end", "raw " + M + " end"},
      {"json \"" + json + "\"", "json \"" + M + "\""},
      {"upper p%40ss%20w%2Frd%22%C3%A9", "upper " + M},
      {"lower p%40ss%20w%2frd%22%c3%a9", "lower " + M},
      {"plus p%40ss+w%2Frd%22%C3%A9", "plus " + M},
      {"mixed p%40ss w/rd%22é", "mixed " + M},
      {"hex " + hex_encode(as_bytes(v)), "hex " + M},
      {"b64 " + base64_encode(as_bytes(v)), "b64 " + M},
      {"b64url " + base64url_encode(as_bytes(v)), "b64url " + M},
  };
  for (const auto& c : cases) EXPECT_EQ(mask({{"PW", v}}, c.text), c.want) << c.text;
}

TEST(Masker, BasicAuthHeaderAndOffsets) {
  // user:token inside a longer base64 text, at every alignment.
  for (std::string prefix : {"u:", "us:", "use:"}) {
    std::string header = "Authorization: Basic " + base64_encode(as_bytes(prefix + "tok3n-value-123"));
    std::string masked = mask({{"T", "tok3n-value-123"}}, header);
    EXPECT_NE(masked.find("[secret T]"), std::string::npos) << prefix << " " << masked;
  }
}

TEST(Masker, ShortValuesSameValuesAndLargeValues) {
  EXPECT_EQ(mask({{"S", "ab"}}, "ab 6162"), "[secret S] 6162");  // hex under the minimum
  EXPECT_EQ(mask({{"FIRST", "same-value"}, {"SECOND", "same-value"}}, "x same-value"), "x [secret FIRST]");
  std::string big(600, 'x');
  big[10] = '!';
  auto m = build_secret_masker({{"BIG", big}});
  EXPECT_TRUE(m.patterns.empty());
  EXPECT_FALSE(m.literals.empty());
  EXPECT_EQ(mask({}, "nothing"), "nothing");
  EXPECT_EQ(mask({{"E", ""}}, "nothing"), "nothing");
}

TEST(Masker, CapKeepsWholeMarkers) {
  auto m = build_secret_masker({{"LONG_SECRET_NAME", "0123456789abcdefghij"}});
  // The cut falls inside the marker.
  std::string text = std::string(kMaskedTextLimit - 5, 'a') + "0123456789abcdefghij" + std::string(50000, 'b');
  auto [capped, cut] = mask_and_cap(m, text);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(capped.ends_with("[secret LONG_SECRET_NAME]"));
  EXPECT_EQ(capped.size(), kMaskedTextLimit - 5 + std::string("[secret LONG_SECRET_NAME]").size());
  // The cut leaves the first 10 bytes of a value.
  std::string text2 = std::string(kMaskedTextLimit - 10, 'a') + "0123456789" + std::string(100, 'c');
  auto [capped2, cut2] = mask_and_cap(m, text2);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(capped2, std::string(kMaskedTextLimit - 10, 'a') + "[secret LONG_SECRET_NAME]");
  auto [small, cut3] = mask_and_cap(m, "tiny");
  EXPECT_FALSE(cut3);
  EXPECT_EQ(small, "tiny");
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(Masker, OverlappingFormsBecomeOneMarkerOnBothPaths) {
  auto m = build_secret_masker({{"A", "abcdef12"}, {"B", "ef12ghij"}, {"SP", "a b+c"}});
  auto separate = m;
  separate.combined.reset();
  ASSERT_NE(m.combined, nullptr);
  for (std::string text : {"xabcdef12ghijy", "ef12ghij abcdef12", "a+b%2Bc and a%20b%2bc", "none here"}) {
    EXPECT_EQ(mask_secret_values(m, text), mask_secret_values(separate, text)) << text;
  }
  EXPECT_EQ(mask_secret_values(m, "xabcdef12ghijy"), "x[secret A]y");
  EXPECT_EQ(mask_secret_values(m, "a+b%2Bc"), "[secret SP]");
}

}  // namespace
}  // namespace ax
