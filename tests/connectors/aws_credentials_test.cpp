#include "connectors/aws_credentials.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace ax {
namespace {

constexpr const char* kKeyId = "ASIAEXAMPLE0000001";

Json credentials_with(const char* key, Json value) {
  Json j{{"accessKeyId", kKeyId}, {"secretAccessKey", "s3cr3t"}, {"sessionToken", "tok"}, {"expiration", 5}};
  if (value.is_discarded()) j.erase(key);
  else j[key] = std::move(value);
  return j;
}

TEST(AwsCredentials, JsonFormRoundTrips) {
  AwsCredentials c{kKeyId, "s3cr3t", std::string("tok"), 1798761600000};
  const Json j = aws_credentials_json(c);
  EXPECT_EQ(dump_compact(j),
            R"({"accessKeyId":"ASIAEXAMPLE0000001","secretAccessKey":"s3cr3t","sessionToken":"tok","expiration":1798761600000})");
  auto back = read_aws_credentials_json(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_token, "tok");
  EXPECT_EQ(back->expires_at_ms, 1798761600000);

  const Json bare = aws_credentials_json(AwsCredentials{kKeyId, "s3cr3t", std::nullopt, std::nullopt});
  EXPECT_TRUE(bare["sessionToken"].is_null());
  EXPECT_TRUE(bare["expiration"].is_null());
  auto read = read_aws_credentials_json(bare);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->session_token);
  EXPECT_EQ(read->expires_at_ms, 0);  // null reads as 0
}

TEST(AwsCredentials, ReaderRefusesWhatIsNotAKey) {
  const Json discard = Json(Json::value_t::discarded);
  struct Case {
    const char* key;
    Json value;
  } refused[] = {
      {"accessKeyId", "ASIAEXAMPLE0001"},      // 15 characters
      {"accessKeyId", "ASIA-EXAMPLE-00001"},   // a "-"
      {"accessKeyId", std::string(129, 'A')},
      {"accessKeyId", 12345678901234567},
      {"secretAccessKey", ""},
      {"secretAccessKey", std::string(257, 's')},
      {"secretAccessKey", discard},
      {"sessionToken", std::string(8193, 't')},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(read_aws_credentials_json(credentials_with(c.key, c.value))) << c.key << " " << dump_compact(c.value);
  EXPECT_FALSE(read_aws_credentials_json(Json::array()));
  EXPECT_TRUE(read_aws_credentials_json(credentials_with("sessionToken", std::string(8192, 't'))));
  EXPECT_TRUE(read_aws_credentials_json(credentials_with("accessKeyId", std::string(128, 'A'))));
}

TEST(AwsCredentials, ExpirationIsReadAsANumber) {
  const Json discard = Json(Json::value_t::discarded);
  struct Case {
    Json value;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {1798761600000, 1798761600000},
      {"1798761600000", 1798761600000},
      {" 42 ", 42},
      {"", 0},
      {12.9, 12},
      {-12.9, -12},
      {1e30, std::numeric_limits<std::int64_t>::max()},
      {18446744073709551615ULL, std::numeric_limits<std::int64_t>::max()},
      {nullptr, 0},
      {true, 1},
      {false, 0},
      {"soon", std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
      {discard, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_aws_credentials_json(credentials_with("expiration", c.value));
    ASSERT_TRUE(read) << dump_compact(c.value);
    EXPECT_EQ(read->expires_at_ms, c.ms) << dump_compact(c.value);
  }
}

}  // namespace
}  // namespace ax
