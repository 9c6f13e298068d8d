#include "common/json_fields.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(JsonFields, Readers) {
  EXPECT_TRUE(json_from_body("not json").is_null());
  EXPECT_EQ(json_from_body(R"({"a":1})")["a"], 1);
  const Json v = Json::parse(
      R"({"i":-5,"f":2.9,"g":-2.9,"big":1e30,"small":-1e30,"u":18446744073709551615,"s":"x","e":"","n":3})");
  struct Case {
    const char* name;
    std::int64_t want;
  } cases[] = {{"i", -5},
               {"f", 2},
               {"g", -2},
               {"big", std::numeric_limits<std::int64_t>::max()},
               {"small", std::numeric_limits<std::int64_t>::min()},
               {"u", std::numeric_limits<std::int64_t>::max()},
               {"s", 0},
               {"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(json_i64_field(v, c.name), c.want) << c.name;
  EXPECT_EQ(json_i64_field(Json::array({1}), "i"), 0);
  EXPECT_EQ(json_string_field(v, "s"), "x");
  EXPECT_EQ(json_string_field(v, "n"), "");
  EXPECT_EQ(json_text_member(v, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(json_text_member(v, "e"), std::nullopt);
  EXPECT_EQ(json_text_member(v, "n"), std::nullopt);
  EXPECT_EQ(json_text_member(Json::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace ax
