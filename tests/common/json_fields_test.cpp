#include "common/json_fields.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "common/json_file.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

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

// A file another program writes, read within a bound of 1 MiB of text and
// 2 MiB of tree: past either it is named and not read; what a keeping
// callback leaves out is not counted.
TEST(JsonFields, FilesReadWithinTheirBound) {
  test::TempDir dir;
  const fs::path f = dir / "f.json";
  const FileReadBound bound{1u << 20, 2u << 20};
  auto missing = read_json_file_within(dir / "missing.json", bound);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::string empties = "[";
  while (empties.size() < 100000) empties += "[],";
  empties.back() = ']';
  struct Case {
    std::string text;
    std::string want;  // the value, or the error's code and sentence
  } cases[] = {
      {R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {std::string((1u << 20) + 1, ' '), "too_large " + f.string() + " is not read: it is larger than 1 MiB."},
      {empties, "too_large " + f.string() + " is not read: what it holds would take more than 2 MiB of memory."},
      {"{", "bad_json " + f.string() + " is not JSON."},
  };
  for (const auto& c : cases) {
    test::put_text(f, c.text);
    auto read = read_json_file_within(f, bound);
    EXPECT_EQ(read ? dump_compact(**read) : read.error().code + " " + read.error().message, c.want)
        << c.text.substr(0, 40);
  }
  // The members left out are not built, and not counted.
  test::put_text(f, R"({"keep":1,"history":)" + empties + "}");
  EXPECT_FALSE(read_json_file_within(f, bound));
  const Json::parser_callback_t keep = [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(depth == 1 && event == Json::parse_event_t::key && parsed == "history");
  };
  auto kept = read_json_file_within(f, bound, &keep);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(dump_compact(**kept), R"({"keep":1})");
}

// A line, within 1 MiB of text and a tree of 64 KiB and three times the
// line: one long text is read (its tree about twice the line), as many
// empty objects are not; past the text's bound, or not JSON, neither.
TEST(JsonFields, LinesReadWithinTheirBound) {
  const FileReadBound bound{1u << 20, 64u << 10, 3};
  const std::string text = "[\"" + std::string(100000, 'x') + "\"]";
  EXPECT_TRUE(parse_line_within(text, bound));
  EXPECT_EQ(parse_line_within(text, FileReadBound{1u << 20, 64u << 10}).error().code, "too_large");
  std::string empties = "[";
  while (empties.size() < text.size()) empties += "{},";
  empties.back() = ']';
  EXPECT_EQ(parse_line_within(empties, bound).error().code, "too_large");
  EXPECT_EQ(parse_line_within(std::string((1u << 20) + 1, ' '), bound).error().code, "too_large");
  EXPECT_EQ(parse_line_within("[1,", bound).error().code, "bad_json");
  EXPECT_EQ(dump_compact(*parse_line_within("[1]", bound)), "[1]");
}

}  // namespace
}  // namespace ax
