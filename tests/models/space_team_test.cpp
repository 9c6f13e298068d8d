/*
 * Checks how a list of spaces sent by a screen is read: entries are trimmed, repeats are dropped,
 * and one bad entry refuses the whole list with a message. Two small helpers for naming and
 * writing a space are covered at the end.
 */
#include "models/space_team.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(SpaceList, ReadFromAScreen) {
  struct Case {
    Json value;
    std::vector<std::string> ids;
    std::string message;  // when refused
  };
  // 51 different names, one more than the limit.
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back("s" + std::to_string(i));
  // Dropping s50 and adding s0 again gives 51 elements but only 50 different ones, so the limit
  // must be applied after repeats are removed.
  Json fifty = many;
  fifty.erase(fifty.size() - 1);
  fifty.push_back("s0");  // a repeat does not count twice
  // The fifth case has 71 characters and its message quotes the first 40, so a long input cannot
  // flood the screen. An empty list is valid, while an empty name in it is not.
  const Case cases[] = {
      {Json::parse(R"([" t1 ","personal","t1","A_b-9"])"), {"t1", "personal", "A_b-9"}, ""},
      {Json::array(), {}, ""},
      {Json("personal"), {}, "Usable in is a list of spaces."},
      {Json::parse(R"(["t1",2])"), {}, "Usable in is a list of spaces."},
      {Json::array({std::string(70, 'x') + "!"}), {}, "\"" + std::string(40, 'x') + "\" is not a space."},
      {Json::array({""}), {}, "\"\" is not a space."},
      {many, {}, "Too many spaces."},
  };
  for (const auto& c : cases) {
    auto r = read_space_list(c.value);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.ids);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  auto fifty_ok = read_space_list(fifty);
  ASSERT_TRUE(fifty_ok);
  EXPECT_EQ(fifty_ok->size(), 50u);
  EXPECT_EQ(space_or_personal(std::nullopt), "personal");
  EXPECT_EQ(space_or_personal(SpaceTeam{"t9", "Nine", "nine"}), "t9");
  EXPECT_EQ(dump_compact(space_team_json(SpaceTeam{"t9", "Nine", "nine"})), R"({"id":"t9","name":"Nine","slug":"nine"})");
}

}  // namespace
}  // namespace ax
