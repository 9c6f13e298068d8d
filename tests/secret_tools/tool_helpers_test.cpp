#include "secret_tools/tool_helpers.hpp"

#include <gtest/gtest.h>

#include "secrets/secret_helpers.hpp"

namespace ax {
namespace {

TEST(ToolHelpers, Members) {
  Json a = Json::parse(R"({"title":null,"name":"x"})"), b = Json::parse(R"({"title":7})"), arr = Json::array();
  EXPECT_EQ(first_text_member(&a, {"title", "name"}, "d"), "x");
  EXPECT_EQ(first_text_member(&b, {"title", "name"}, "d"), "7");
  EXPECT_EQ(first_text_member(&arr, {"title"}, "d"), "d");
  EXPECT_EQ(first_text_member(nullptr, {"title"}, "d"), "d");
  Json m = Json::parse(R"({"A":"1","B":2})");
  EXPECT_EQ(string_members(&m), (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(ssh_no_login_options().size(), 10u);
  EXPECT_EQ(ssh_no_login_options()[9], "GSSAPIAuthentication=no");
}

TEST(SecretHelpers, SealContextAndHandOver) {
  std::uint8_t key[] = {0xFB, 0xFF, 0x01};
  EXPECT_EQ(secret_value_seal_context(key), "vq-secret-value-v1 -_8B");
  EXPECT_EQ(handed_over_by_name(Json::parse(R"({"name":"","email":"a"})")), "a");
  EXPECT_EQ(handed_over_by_name(Json::parse(R"({"name":"Ann"})")), "Ann");
  EXPECT_EQ(handed_over_by_name(Json::parse(R"({"email":5})")), "someone");
  EXPECT_FALSE(handed_over_by_name(nullptr));
}

}  // namespace
}  // namespace ax
