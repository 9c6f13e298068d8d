/*
 * Checks the RE2 helpers on short texts: a search gives groups, and a replacement asks a callback
 * about each match. A group's null data pointer is the sole sign that it took no part. The last
 * test reads marked values out of lines.
 */
#include "common/regex.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(Regex, FindGivesGroupsAndTellsMissingFromEmpty) {
  static const RE2 re(R"((a)(x)?(b*))");
  auto m = regex_find(re, "zzab");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], "ab");
  EXPECT_EQ((*m)[1], "a");
  EXPECT_EQ((*m)[2].data(), nullptr);  // did not take part
  EXPECT_EQ((*m)[3], "b");
  auto e = regex_find(re, "a");
  ASSERT_TRUE(e);
  EXPECT_NE((*e)[3].data(), nullptr);  // took part, empty
  EXPECT_TRUE((*e)[3].empty());
  EXPECT_FALSE(regex_find(re, "zzz"));
}

TEST(Regex, AnchorsSeeTheWholeText) {
  static const RE2 re(R"(^x)");
  // A start offset moves the search, not the meaning of ^, so the x at offset 1 fails until (?m)
  // lets a newline come before it.
  EXPECT_FALSE(regex_find(re, "ax", 1));
  static const RE2 ml(R"((?m)^x)");
  EXPECT_TRUE(regex_find(ml, "a\nx", 1));
}

TEST(Regex, ReplaceEachKeepsMatchesThatDecline) {
  static const RE2 re(R"(\d+)");
  auto out = regex_replace_each(re, "a1b22c333", [](const RegexGroups& g) -> std::optional<std::string> {
    if (g[0] == "22") return std::nullopt;
    return "<" + std::string(g[0]) + ">";
  });
  EXPECT_EQ(out, "a<1>b22c<333>");
  static const RE2 empty(R"(x*)");
  // x* matches nothing at offsets 0, 1 and 2, hence three dashes.
  EXPECT_EQ(regex_replace_each(empty, "ab", [](const RegexGroups&) { return std::optional<std::string>("-"); }),
            "-a-b-");
  EXPECT_EQ(regex_find_all(re, "1 2 3").size(), 3u);
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(Regex, MarkerLineValues) {
  // The marker must open its line, a trailing \r is dropped, and an empty value still counts.
  EXPECT_EQ(marker_line_values("PATH", "x\n__VQ_PATH__/usr/bin\r\n__VQ_PATH__\n __VQ_PATH__x\n__VQ_HOME__/h"),
            (std::vector<std::string>{"/usr/bin", ""}));
  EXPECT_TRUE(marker_line_values("(", "__VQ_(__x").empty());
}

}  // namespace
}  // namespace ax
