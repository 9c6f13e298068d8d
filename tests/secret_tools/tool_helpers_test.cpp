/*
 * Checks small helpers behind the secret tools against fixed inputs: reading text out of JSON, the
 * ssh option list, the seal context, the name of who handed a secret over, and filtering stored
 * client rows. The tests share no state. The one generated input is a key pair, whose public half
 * is the well-formed key that the rows copy or damage.
 */
#include "secret_tools/tool_helpers.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "remote_kit/crypto.hpp"
#include "secrets/secret_helpers.hpp"

namespace ax {
namespace {

TEST(ToolHelpers, Members) {
  Json a = Json::parse(R"({"title":null,"name":"x"})"), b = Json::parse(R"({"title":7})"), arr = Json::array();
  // The null title is passed over for name, while the number 7 below is turned into text.
  EXPECT_EQ(first_text_member(&a, {"title", "name"}, "d"), "x");
  EXPECT_EQ(first_text_member(&b, {"title", "name"}, "d"), "7");
  EXPECT_EQ(first_text_member(&arr, {"title"}, "d"), "d");
  EXPECT_EQ(first_text_member(nullptr, {"title"}, "d"), "d");
  Json m = Json::parse(R"({"A":"1","B":2})");
  // B holds a number, so it is left out rather than converted.
  EXPECT_EQ(string_members(&m), (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(ssh_no_login_options().size(), 10u);
  EXPECT_EQ(ssh_no_login_options()[9], "GSSAPIAuthentication=no");
}

TEST(SecretHelpers, SealContextAndHandOver) {
  // These bytes encode to both characters that set base64url apart: plain base64 would give +/8B.
  std::uint8_t key[] = {0xFB, 0xFF, 0x01};
  EXPECT_EQ(secret_value_seal_context(key), "vq-secret-value-v1 -_8B");
  EXPECT_EQ(handed_over_by_name(Json::parse(R"({"name":"","email":"a"})")), "a");
  EXPECT_EQ(handed_over_by_name(Json::parse(R"({"name":"Ann"})")), "Ann");
  EXPECT_EQ(handed_over_by_name(Json::parse(R"({"email":5})")), "someone");
  EXPECT_FALSE(handed_over_by_name(nullptr));
}

TEST(ToolHelpers, TrustedClientEntries) {
  auto pair = remote_kit::generate_key_pair();
  std::string pub = base64url_encode(pair.pub);
  std::string compressed = base64url_encode(Bytes(33, 2));
  std::string plus = pub;
  // A plus sign isn't in the base64url alphabet, so this row fails with its length unchanged.
  plus[3] = '+';
  std::vector<std::pair<std::string, TrustedClient>> stored = {
      {"a", {"Phone", "ios", pub, "2026-01-02T03:04:05.006Z", "2026-01-02T03:04:06Z"}},
      {"", {"NoId", "ios", pub, "2026-01-02T03:04:05Z", std::nullopt}},
      {"b", {"Short", "ios", compressed, "2026-01-02T03:04:05Z", std::nullopt}},
      {"c", {"Plus", "ios", plus, "2026-01-02T03:04:05Z", std::nullopt}},
      {"d", {"  ", "linux", pub, "not a date", std::nullopt}},
  };
  auto entries = trusted_client_entries(stored);
  // Only a and d remain: an empty id, a 33-byte key and a key that doesn't decode each drop their
  // row.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[0].paired_at, 1767323045006);
  EXPECT_EQ(entries[0].last_seen, 1767323046000);
  // A blank name or an unreadable date doesn't drop the row: the platform's name and 0 take their
  // place.
  EXPECT_EQ(entries[1].name, remote_kit::device_name_for_platform("linux"));
  EXPECT_EQ(entries[1].paired_at, 0);
}

}  // namespace
}  // namespace ax
