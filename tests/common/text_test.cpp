/*
 * Checks the text helpers, mostly through tables of input and expected output. They cover UTF-8
 * repair, quoting for markup and the shell, cutting by several units, Unicode white space, letter
 * case, ordering, splitting and replacing. Many cases sit on a boundary, such as a cut inside a
 * character, because that is where the units differ.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalBadPart) {
  struct Case {
    std::string in, out;
    std::optional<std::size_t> bad_at;  // the first byte that begins no character
  } cases[] = {
      {"plain", "plain", std::nullopt},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b", 1},
      {"\xe2\x82", "\xEF\xBF\xBD", 0},                       // cut sequence: one replacement
      {"\xe2\x82" "a", "\xEF\xBF\xBD" "a", 0},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},  // surrogate: three
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},           // overlong
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", std::nullopt},
      {"0123456789 \xc3\xa9\xfe", "0123456789 \xc3\xa9\xEF\xBF\xBD", 13},  // past a run of ASCII
  };
  // A cut sequence that began well is one bad part: e2 82 gives one replacement. After ed the byte
  // a0 is not allowed, so ed, a0 and 80 each give their own. In the last case 11 ASCII bytes and a
  // two-byte é put the bad byte at 13.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    // Text is valid exactly when repair leaves it alone; this holds here because no input already
    // contains the replacement character.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_EQ(first_invalid_utf8(c.in), c.bad_at) << c.in;
  }
}

TEST(Markup, EntitiesForHtmlAndXml) {
  EXPECT_EQ(escape_markup("a&b<c>\"d'e"), "a&amp;b&lt;c&gt;&quot;d'e");
  // The flag asks for the XML form, which also escapes the apostrophe.
  EXPECT_EQ(escape_markup("a&b<c>\"d'e", true), "a&amp;b&lt;c&gt;&quot;d&apos;e");
  EXPECT_EQ(escape_markup("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(Shell, SingleQuotedWords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "''"},
      {"'", R"(''\''')"},
      {"/home/o'neil/data", R"('/home/o'\''neil/data')"},
      {R"(a b $HOME `x` \ "q")", R"('a b $HOME `x` \ "q"')"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_single_quote(c.in), c.out) << c.in;
  // The quoted word reads back as the text in a real shell.
  const std::string text = "it's a \"t\" $x `y`";
  // printf %s adds no newline, so the output can be compared byte for byte.
  FILE* shell = ::popen(("printf %s " + shell_single_quote(text)).c_str(), "r");
  ASSERT_NE(shell, nullptr);
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, shell);
  ::pclose(shell);
  EXPECT_EQ(std::string(buf, n), text);
}

TEST(Utf16, CountsAndCutsOnScalarBoundaries) {
  const std::string smile = "\xf0\x9f\x98\x80";  // two UTF-16 units
  const std::string text = "ab" + smile + "é";
  // Two letters, two units for the smile and one for é make 5. A limit of 3 would split the smile,
  // so the cut falls back to "ab"; 4 takes it whole.
  EXPECT_EQ(utf16_length(text), 5u);
  struct Case {
    std::size_t max;
    std::string prefix;
  } cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab" + smile}, {5, text}, {50, text},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf16(text, c.max), c.prefix) << c.max;
  // Here the limit is in bytes: é fills the second and third, so 2 drops it and 3 keeps it.
  EXPECT_EQ(cut_utf8_bytes("aé", 2), "a");
  EXPECT_EQ(cut_utf8_bytes("aé", 3), "aé");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(" \t\n x y \u00a0\u3000"), "x y");
  EXPECT_EQ(trim_unicode("\u2028\u2029"), "");
  EXPECT_EQ(trim_unicode("\u200bx"), "\u200bx");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_start("  a "), "a ");
  EXPECT_EQ(trim_unicode_end("  a "), "  a");
}

TEST(WhiteSpace, SplitsAndCollapsesUnicodeWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"a", "a"},
      {"  Hello \u3000\u00a0 World\n", "Hello World"},
      {"x\u2028y\u200bz", "x y\u200bz"},
  };
  // A run of mixed white space becomes one space and the ends are dropped. The zero width space
  // stays inside its word.
  for (auto [in, want] : cases) EXPECT_EQ(collapse_unicode_white_space(in), want) << in;
  EXPECT_EQ(split_unicode_white_space(" a  bc\td "), (std::vector<std::string_view>{"a", "bc", "d"}));
}

TEST(Case, UnicodeAndAscii) {
  EXPECT_EQ(to_lower_unicode("ÀÉÎ Straße"), "àéî straße");
  // ß becomes two letters, so the result may have more characters than the input.
  EXPECT_EQ(to_upper_unicode("straße"), "STRASSE");
  EXPECT_TRUE(equals_ascii_ci("Content-Type", "content-type"));
  EXPECT_TRUE(starts_with_ascii_ci("Bearer x", "bearer "));
}

}  // namespace
TEST(Chars, CutsByCharacters) {
  EXPECT_EQ(cut_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  // The count is of whole characters: the smile is one here, though it is four bytes and two
  // UTF-16 units.
  EXPECT_EQ(cut_chars("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
  EXPECT_EQ(cut_chars("ab", 0), "");
}

}  // namespace ax

namespace ax {
namespace {

TEST(Text, NameOrder) {
  std::vector<std::string> names = {"Zeta", "alpha", "banana", "Alpha", "beta", "apple", "Apple"};
  // std::sort does not keep equal items in order, so names that differ only in case need the
  // comparison's second step to land in a fixed order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return cmp_text_casefold_then_raw(a, b) < 0;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha", "apple", "Apple", "banana", "beta", "Zeta"}));
  EXPECT_EQ(cmp_text_casefold_then_raw("x", "x"), std::strong_ordering::equal);
  // Among names equal but for case the small letter comes first, the reverse of byte order: é is
  // c3 a9 and É is c3 89.
  EXPECT_EQ(cmp_text_casefold_then_raw("\u00e9", "\u00c9"), std::strong_ordering::less);
}

TEST(Text, SplitKeepingEmptyPieces) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Parts parts;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a.b", {"a", "b"}}, {"a.", {"a", ""}}, {".a", {"", "a"}}, {"a..b", {"a", "", "b"}},
  };
  // There is one piece more than there are separators, so empty text gives one empty piece, not
  // none.
  for (const Case& c : cases) EXPECT_EQ(split_keeping_empty(c.text, '.'), c.parts) << c.text;
}

TEST(Text, ReplaceAll) {
  struct Case {
    std::string_view text, from, to, out;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"}, {"aaa", "a", "aa", "aaaaaa"}, {"abc", "", "x", "abc"},
      {"abc", "x", "y", "abc"},     {"xx", "x", "", ""},          {"lumenpost_x lumenpost_x", "lumenpost_", "", "x x"},
  };
  // Inserted text is not searched again: "aaa" with a to aa ends at six letters. An empty search
  // text changes nothing.
  for (const Case& c : cases) EXPECT_EQ(replace_all(std::string(c.text), c.from, c.to), c.out) << c.text;
}

}  // namespace
}  // namespace ax
