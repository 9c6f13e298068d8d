#include "server/request_body.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(RequestBody, LimitByPath) {
  const std::string id = "0f8e3a2c-1b4d-4e5f-8a9b-0c1d2e3f4a5b";
  for (const std::string& large :
       {std::string("/api/sessions"), std::string("/api/vq/sessions"), "/api/sessions/" + id + "/messages",
        "/api/vq/sessions/" + id + "/messages", std::string("/api/sessions/import"),
        std::string("/api/attachments/abc_1-2"), std::string("/api/page-frames"),
        std::string("/api/speech/transcribe"), "/m/box/api/sessions/" + id + "/messages",
        std::string("/r/host01/api/page-frames")}) {
    EXPECT_EQ(body_limit_for_path(large), kLargeBodyLimit) << large;
  }
  for (const std::string& normal :
       {std::string("/api/secrets"), std::string("/api/sessions/x"), std::string("/api/attachments/"),
        std::string("/api/attachments/a.b"), "/api/sessions/" + id, std::string("/api/sessions/import/x")}) {
    EXPECT_EQ(body_limit_for_path(normal), kNormalBodyLimit) << normal;
  }
  EXPECT_EQ(kNormalBodyLimit, 1048576u);
  EXPECT_EQ(kLargeBodyLimit, 50331648u);
}

TEST(RequestBody, JsonBody) {
  EXPECT_EQ(*parse_json_body(""), Json::object());
  EXPECT_EQ(*parse_json_body(" {\"a\":1} \n"), (Json{{"a", 1}}));
  EXPECT_FALSE(parse_json_body("nope"));
  EXPECT_FALSE(parse_json_body("{} {}"));
  EXPECT_FALSE(parse_json_body("1 2"));
  // Invalid UTF-8 inside a string becomes U+FFFD before parsing.
  auto v = parse_json_body(body_text("{\"a\":\"x\xff y\"}"));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], "x\xEF\xBF\xBD y");
  // Nesting far deeper than any screen sends is refused, not recursed into.
  EXPECT_FALSE(parse_json_body(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(parse_json_body(std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(parse_json_body(R"({"s":"[[[[[[\"]]]"})"));
}

}  // namespace
}  // namespace ax
