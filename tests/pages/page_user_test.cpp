/*
 * Checks how account JSON becomes a page user: an empty email or a numeric name reads as absent,
 * while a numeric id or no account gives an empty id.
 */
#include "pages/page_user.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(PageUser, FromTheSignedInAccount) {
  auto me = page_user_from_account_user(Json::parse(R"({"id":"u1","name":"Ada","email":""})"));
  EXPECT_EQ(me.id, "u1");
  EXPECT_EQ(me.name, std::optional<std::string>("Ada"));
  EXPECT_EQ(me.email, std::nullopt);
  auto odd = page_user_from_account_user(Json::parse(R"({"id":7,"name":3})"));
  EXPECT_EQ(odd.id, "");
  EXPECT_EQ(odd.name, std::nullopt);
  auto nobody = page_user_from_account_user(std::nullopt);
  EXPECT_EQ(nobody.id, "");
}

}  // namespace
}  // namespace ax
