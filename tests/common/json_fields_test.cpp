#include "common/json_fields.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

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

TEST(JsonFields, PortNumbers) {
  struct Case {
    Json value;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {1, 1},       {65535, 65535},        {8080.0, 8080},         {0, std::nullopt},
      {65536, std::nullopt}, {-1, std::nullopt}, {8080.5, std::nullopt}, {"8080", std::nullopt},
      {true, std::nullopt},  {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_port_number(c.value), c.port) << c.value.dump();
}

TEST(JsonFields, ObjectFiles) {
  test::TempDir dir;
  EXPECT_FALSE(read_json_object_file(dir / "missing.json"));
  for (const char* text : {"", "{", "[1]", "7"}) {
    test::put_text(dir / "f.json", text);
    EXPECT_FALSE(read_json_object_file(dir / "f.json")) << text;
  }
  test::put_text(dir / "f.json", R"({"b":1,"a":2})");
  EXPECT_EQ(dump_compact(*read_json_object_file(dir / "f.json")), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace ax
