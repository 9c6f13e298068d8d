// The host tools' helpers: paths, the file check, sizes, and the small
// text helpers of tool results.
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "support/test_support.hpp"
#include "tools/tool_helpers.hpp"
#include "tools/tool_result.hpp"

namespace ax {
namespace {

TEST(ToolHelpers, SessionPathsLeadHomeOrIntoTheFolder) {
  // HOME is fixed so the expected paths don't depend on the machine running the test.
  test::ScopedEnv home("HOME", "/home/ana");
  EXPECT_EQ(resolve_session_path("~", "/work/s"), "/home/ana");
  EXPECT_EQ(resolve_session_path("~/a/b", "/work/s"), "/home/ana/a/b");
  EXPECT_EQ(resolve_session_path("/etc/x/../y", "/work/s"), "/etc/y");
  EXPECT_EQ(resolve_session_path("out/./shot.png", "/work/s"), "/work/s/out/shot.png");
  // Only "~" alone or before a slash leads home; "~other" is taken as a plain name in the
  // session's folder.
  EXPECT_EQ(resolve_session_path("~other", "/work/s"), "/work/s/~other");
}

TEST(ToolHelpers, SizesAsPeopleReadThem) {
  // KB are rounded to whole numbers (1536 / 1024 = 1.5 gives 2) and MB to one decimal. The unit is
  // chosen from the byte count before rounding, so 1048575 reads "1024 KB", not "1.0 MB".
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},         {1023, "1023 bytes"},   {1024, "1 KB"},       {1536, "2 KB"},
               {1048575, "1024 KB"},   {1048576, "1.0 MB"},    {8388609, "8.0 MB"},  {5767168, "5.5 MB"}};
  for (const Case& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

TEST(ToolHelpers, ToolResultsCarryIsErrorOnlyOnFailure) {
  // A success leaves the isError key out altogether; ToolWorld::failed tests just for its
  // presence.
  EXPECT_EQ(tool_text_result("", false), Json::parse(R"({"content":[{"type":"text","text":""}]})"));
  EXPECT_EQ(tool_text_result("no", true), Json::parse(R"({"content":[{"type":"text","text":"no"}],"isError":true})"));
}

TEST(ToolHelpers, TextHelpersOfTheBrowsersAnswers) {
  // The two-character value is left out, while values of three characters are kept, also when they
  // aren't ASCII.
  EXPECT_EQ(secret_values_to_mask({{"A", "abc"}, {"B", "ab"}, {"C", "äöü"}}),
            (std::vector<std::string>{"abc", "äöü"}));
  // Refs such as e12 and f3e4 are passed over; the match is case-sensitive, so "E12" below counts
  // as text.
  EXPECT_EQ(first_non_ref_text({"e12", "f3e4", "the Save button"}), "the Save button");
  EXPECT_EQ(first_non_ref_text({"E12"}), "E12");
  EXPECT_EQ(first_non_ref_text({}), std::nullopt);
  EXPECT_EQ(push_unique_text({"a"}, "a"), std::vector<std::string>{"a"});
  EXPECT_EQ(push_unique_text({"a"}, "A"), (std::vector<std::string>{"a", "A"}));
}

}  // namespace
}  // namespace ax
