/*
 * Checks the text functions that clean what the recognisers return and join it into one line. Each
 * test runs a table of inputs and wanted outputs through one function. The cases share no state,
 * so one can be added or moved freely.
 */
#include "speech_kit/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ax::speech {
namespace {

// A tag turns into a space, then runs of space shrink to one and the ends are trimmed: "<<unk>x"
// gives "< x". Brackets round a capital, a space or nothing are not tags and stay.
TEST(CleanOfflineText, TagsSpaceAndCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"<unk>Hello  World", "hello world"},
      {"a<sil>b", "a b"},
      {"x<B>y", "x<b>y"},
      {"<>", "<>"},
      {"<b c>", "<b c>"},
      {"a < b", "a < b"},
      {"<<unk>x", "< x"},
      {"<no_speech>", ""},
      {"  ÀB\u3000<unk>\tC ", "àb c"},
      {"ΟΔΟΣ", "οδος"},  // full lower-casing, final sigma included
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_offline_text(in), want) << in;
}

// The cases sit on the edges: U+4DBF is inside and U+4DC0 outside, U+323AF inside and U+323B0
// outside.
TEST(ContainsCjk, RangesAreInclusiveAndKanaHangulAreOutside) {
  const std::pair<std::string, bool> cases[] = {
      {"hello", false},
      {"你好", true},
      {"\u3400", true},
      {"\u4DBF", true},
      {"\u4DC0", false},
      {"\u9FFF", true},
      {"\uF900", true},
      {"\uFAFF", true},
      {"\U00020000", true},
      {"\U000323AF", true},
      {"\U000323B0", false},
      {"ひらがなカタカナ", false},
      {"한국어", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(contains_cjk(in), want) << in;
}

// Empty pieces are skipped, and a space already at the joint is not doubled.
TEST(JoinPieces, SpacesOnlyBetweenAsciiWords) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  const Case cases[] = {
      {{"你好", "world"}, "你好world"},
      {{"hello.", "world"}, "hello. world"},
      {{"hello", "，世界"}, "hello，世界"},
      {{"hello", "", "world"}, "hello world"},
      {{"3", "4"}, "3 4"},
      {{"x)", "y"}, "x)y"},
      {{"ok?", "Yes"}, "ok? Yes"},
      {{"a ", "b"}, "a b"},
      {{"a", " b"}, "a b"},
      {{"", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_pieces(c.in), c.want) << c.want;
}

// Marks and spaces go from the front in any mixture; later marks stay.
TEST(CleanStreamingText, LeadingMarksGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"，。 好的, yes", "好的, yes"},
      {"、；：？！,.;:?!x", "x"},
      {"  hello  world. ", "hello world."},
      {"a，b。", "a，b。"},
      {"，。!", ""},
      {"—dash", "—dash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_streaming_text(in), want) << in;
}

}  // namespace
}  // namespace ax::speech
