/*
 * Runs parse_text_list_param over a table of texts to show which ones count as a JSON list of
 * strings.
 */
#include "store/text_list_param.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

using List = std::optional<std::vector<std::string>>;

TEST(TextListParam, Cases) {
  EXPECT_EQ(parse_text_list_param(std::nullopt), std::nullopt);
  struct Case {
    const char* text;
    // nullopt means the text was refused, which is different from the empty list that "[]" gives.
    List want;
  };
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {" [\"a\", \"b\"] ", std::vector<std::string>{"a", "b"}},
      {"\t[\"a\",\"a\",\"\"]\r\n", std::vector<std::string>{"a", "a", ""}},
      {R"(["\u00e9\n"])", std::vector<std::string>{"\xc3\xa9\n"}},
      {R"(["a", 1])", std::nullopt},
      {R"([["a"]])", std::nullopt},
      {R"("a")", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"(["a"] x)", std::nullopt},
      {"", std::nullopt},
  };
  // The cases share one line, so the failure message prints the text.
  for (const auto& c : cases) EXPECT_EQ(parse_text_list_param(std::string_view(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace ax
