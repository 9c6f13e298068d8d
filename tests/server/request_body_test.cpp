#include "server/request_body.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(RequestBody, LimitByPath) {
  const std::string id = "0f8e3a2c-1b4d-4e5f-8a9b-0c1d2e3f4a5b";
  for (const std::string& large :
       {std::string("/api/sessions"), std::string("/api/vq/sessions"), "/api/sessions/" + id + "/messages",
        "/api/vq/sessions/" + id + "/messages", std::string("/api/sessions/import"),
        std::string("/api/page-frames"), std::string("/api/speech/transcribe"),
        "/m/box/api/sessions/" + id + "/messages", std::string("/r/host01/api/page-frames")}) {
    EXPECT_EQ(body_limit_for_path(large), kLargeBodyLimit) << large;
  }
  for (const std::string upload : {"/api/attachments/abc_1-2", "/m/box/api/attachments/x", "/r/host01/api/attachments/x"})
    EXPECT_EQ(body_limit_for_path(upload), kUploadBodyLimit) << upload;
  for (const std::string& normal :
       {std::string("/api/secrets"), std::string("/api/sessions/x"), std::string("/api/attachments/"),
        std::string("/api/attachments/a.b"), "/api/sessions/" + id, std::string("/api/sessions/import/x")}) {
    EXPECT_EQ(body_limit_for_path(normal), kNormalBodyLimit) << normal;
  }
  EXPECT_EQ(kNormalBodyLimit, 1048576u);
  EXPECT_EQ(kLargeBodyLimit, 50331648u);
  EXPECT_EQ(kUploadBodyLimit, 68157440u);  // 48 MiB in base64, and 1 MiB
}

TEST(RequestBody, JsonBody) {
  EXPECT_EQ(*parse_json_body(""), Json::object());
  EXPECT_EQ(*parse_json_body(" {\"a\":1} \n"), (Json{{"a", 1}}));
  EXPECT_FALSE(parse_json_body("nope"));
  EXPECT_FALSE(parse_json_body("{} {}"));
  EXPECT_FALSE(parse_json_body("1 2"));
  // A body is taken as it was sent or not at all: bytes that are not
  // UTF-8 are refused, saying where, never replaced.
  auto bad = body_text("{\"a\":\"x\xff y\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_json");
  EXPECT_EQ(bad.error().message, "The body is not UTF-8 at byte 7.");
  EXPECT_EQ(body_text("{\"a\":\"\xc3\xa9\"}").value_or(""), "{\"a\":\"\xc3\xa9\"}");
  // Nesting far deeper than any screen sends is refused, not recursed into.
  EXPECT_FALSE(parse_json_body(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(parse_json_body(std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(parse_json_body(R"({"s":"[[[[[[\"]]]"})"));
  EXPECT_EQ(parse_json_body("nope").error().code, "bad_json");
}

// A body's tree may take its share (three times its text, 48 MiB at
// least): a small body is read whole however small its values, a large one
// of small values is refused before its share is passed, and one long
// string (the lexer's copies counted with it) is read.
TEST(RequestBody, JsonBodyTreeWithinItsShare) {
  auto values = [](std::string_view item, std::size_t bytes) {
    std::string text = "[";
    while (text.size() + item.size() + 2 < bytes) (text += item) += ',';
    text.back() = ']';
    return text;
  };
  std::size_t took = 0;
  for (std::string_view item : {"0", "{}", "[]", R"({"":[]})", R"({"":0})", R"([[[{"":{}}]]])"}) {
    SCOPED_TRACE(item);
    auto small = parse_json_body(values(item, kNormalBodyLimit), &took);
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_GT(took, 8 * kNormalBodyLimit);
  }
  const std::string large = values("{}", 40u << 20);
  auto refused = parse_json_body(large, &took);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "too_large");
  EXPECT_LE(took, kTreeShareFactor * large.size());
  const std::string text = R"({"data":")" + std::string(40u << 20, 'A') + R"("})";
  auto read = parse_json_body(text, &took);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["data"].get_ref<const std::string&>().size(), 40u << 20);
  EXPECT_LE(took, kTreeShareFactor * text.size());
}

}  // namespace
}  // namespace ax
