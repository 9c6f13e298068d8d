#include "connectors/aws_endpoints.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ax {
namespace {

class AwsEnv : public ::testing::Test {
 protected:
  const char* names[4] = {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SSO_OIDC", "AWS_ENDPOINT_URL_SSO",
                          "AWS_ENDPOINT_URL_STS"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    for (const char* n : names) unsetenv(n);
  }
};

TEST_F(AwsEnv, DefaultsThenOverrides) {
  AwsEndpoints plain = aws_endpoints("eu-west-1");
  EXPECT_EQ(plain.oidc, "https://oidc.eu-west-1.amazonaws.com");
  EXPECT_EQ(plain.portal, "https://portal.sso.eu-west-1.amazonaws.com");
  EXPECT_EQ(plain.sts, "https://sts.eu-west-1.amazonaws.com");

  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:4566//", 1);
  setenv("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:5000/", 1);
  setenv("AWS_ENDPOINT_URL_SSO", "", 1);  // empty: not set
  AwsEndpoints local = aws_endpoints("eu-west-1");
  EXPECT_EQ(local.oidc, "http://127.0.0.1:4566");
  EXPECT_EQ(local.portal, "http://127.0.0.1:4566");
  EXPECT_EQ(local.sts, "http://127.0.0.1:5000");
  setenv("AWS_ENDPOINT_URL_SSO_OIDC", "///", 1);
  EXPECT_EQ(aws_endpoints("eu-west-1").oidc, "");

  AwsEndpoints stand_in = aws_endpoints("us-east-1", std::string("http://127.0.0.1:9/"));
  EXPECT_EQ(stand_in.oidc, "http://127.0.0.1:9");
  EXPECT_EQ(stand_in.sts, "http://127.0.0.1:9");
}

TEST(AwsName, TheProfileNameRule) {
  for (const char* ok : {"a", "prod-1", "abcdefghijabcdefghijabcdefghijab"}) EXPECT_TRUE(is_aws_connection_name(ok)) << ok;
  for (const char* bad : {"", "Prod", "1prod", "-prod", "pro_d", "abcdefghijabcdefghijabcdefghijabc"})
    EXPECT_FALSE(is_aws_connection_name(bad)) << bad;
}

}  // namespace
}  // namespace ax
