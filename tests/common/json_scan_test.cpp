#include "common/json_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace ax {
namespace {

// A member's text is found where it stands, past members whose values hold
// brackets, quotes and escapes in strings, and only at the top level.
TEST(JsonScan, AMembersTextIsFoundAtTheTopLevel) {
  struct Row {
    const char* text;
    const char* name;
    std::optional<std::string> found;
  };
  const Row rows[] = {
      {R"({"t":"history","entries":[1,2]})", "entries", "[1,2]"},
      {R"( { "a" : {"entries":[9]} , "s":"]}\"[{" , "entries" : [ {"x":"}"} ] } )", "entries", R"([ {"x":"}"} ])"},
      {R"({"t":"history"})", "t", R"("history")"},
      {R"({"n":-1.5e3,"t":true})", "n", "-1.5e3"},
      {R"({"a":{"t":1}})", "t", std::nullopt},
      {R"({"t\u0000":1})", "t", std::nullopt},
      {R"([{"t":1}])", "t", std::nullopt},
      {R"({"a":[1,2)", "t", std::nullopt},
      {R"({"a":"open)", "a", std::nullopt},
      {R"({"a" 1})", "a", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<std::string_view> got = json_member_text(row.text, row.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, row.found);
  }
}

// An array's elements come one at a time as they stand, and the scan says
// whether it reached the closing bracket.
TEST(JsonScan, AnArraysElementsComeOneAtATime) {
  struct Row {
    const char* text;
    std::vector<std::string> elements;
    bool whole;
  };
  const Row rows[] = {
      {"[]", {}, true},
      {" [ 1 , \"a,]\" ,{\"b\":[2,{}]} ,[[]], null ] ", {"1", "\"a,]\"", "{\"b\":[2,{}]}", "[[]]", "null"}, true},
      {"[1,2", {"1", "2"}, false},
      {"[1,{\"a\":", {"1"}, false},
      {"[1 2]", {"1"}, false},
      {"{\"a\":1}", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    JsonElements items(row.text);
    std::vector<std::string> got;
    while (auto element = items.next()) got.emplace_back(*element);
    EXPECT_EQ(got, row.elements);
    EXPECT_EQ(items.whole(), row.whole);
  }
  // What the scan finds of a compact text is each element's compact text.
  const Json entries = Json::array({Json{{"uuid", "e1"}, {"content", "a \"quoted\" [text]"}}, 7, Json::array()});
  const std::string text = dump_compact(Json{{"t", "history"}, {"entries", entries}});
  JsonElements items(*json_member_text(text, "entries"));
  for (const Json& entry : entries) EXPECT_EQ(items.next(), dump_compact(entry));
  EXPECT_FALSE(items.next());
  EXPECT_TRUE(items.whole());
}

}  // namespace
}  // namespace ax
