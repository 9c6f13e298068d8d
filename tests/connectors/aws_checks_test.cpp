#include "connectors/aws_checks.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace ax {
namespace {

struct CheckCase {
  std::string text;
  bool ok;
};

void expect_check(const std::function<bool(std::string_view)>& check, std::initializer_list<CheckCase> cases,
                  const char* what) {
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.ok) << what << ": \"" << c.text << "\"";
}

TEST(AwsChecks, Regions) {
  expect_check(is_aws_region,
               {{"us-east-1", true},
                {"eu-central-2", true},
                {"us-gov-west-1", true},
                {"us-isob-east-1", true},
                {"ap-southeast-12", true},
                {"US-EAST-1", false},
                {"us-east", false},
                {"us-east-100", false},
                {" us-east-1", false},
                {"us-east-1 ", false},
                {"", false}},
               "region");
}

TEST(AwsChecks, AccountIds) {
  expect_check(is_aws_account_id,
               {{"123456789012", true},
                {"12345678901", false},
                {"1234567890123", false},
                {"12345678901a", false},
                {" 23456789012", false},
                {"+23456789012", false},
                // Twelve full-width digits.
                {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98"
                 "\xEF\xBC\x99\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x92",
                 false}},
               "account");
}

TEST(AwsChecks, RoleNamesArnsAndExternalIds) {
  expect_check(is_aws_role_name,
               {{std::string(64, 'r'), true},
                {std::string(65, 'r'), false},
                {"Read Only", false},
                {"a+b=c,d.e@f_g-h", true},
                {"", false},
                {"role/x", false}},
               "role name");
  expect_check(is_role_arn,
               {{"arn:aws:iam::123456789012:role/Name", true},
                {"arn:aws-us-gov:iam::123456789012:role/Name", true},
                {"arn:aws:iam::123456789012:role/path/to/Name", true},
                {"arn:aws:iam::12345678901:role/Name", false},
                {"arn:aws:iam::123456789012:user/Name", false},
                {"arn:aws:iam::123456789012:role/", false},
                {"arn:aws:iam::123456789012:role/" + std::string(512, 'n'), true},
                {"arn:aws:iam::123456789012:role/" + std::string(513, 'n'), false}},
               "role arn");
  expect_check(is_aws_external_id,
               {{"x", false},
                {"a:b/c", true},
                {std::string(1224, 'e'), true},
                {std::string(1225, 'e'), false},
                {"with space", false}},
               "external id");
}

TEST(AwsChecks, EndpointAddresses) {
  for (std::string_view url : {"https://oidc.us-east-1.amazonaws.com", "http://127.0.0.1:4321", "http://localhost:9/x"})
    EXPECT_EQ(check_aws_endpoint_url(url), std::nullopt) << url;
  for (const std::string& url : {std::string("http://10.0.0.1:80"), std::string("ftp://127.0.0.1/"),
                                std::string("not a url"), "https://example.com/" + std::string(490, 'p')}) {
    EXPECT_EQ(check_aws_endpoint_url(url),
              url + " isn't an address Pelorcast sends AWS credentials to (https only).")
        << url;
  }
}

// One rule for personal and team sign-ins, so both find the same sign-in
// for one portal however its address was typed.
TEST(AwsChecks, StartUrlsAsKept) {
  const std::string kept = "https://x.awsapps.com/start";
  for (const std::string typed : {"https://x.awsapps.com/start", "  https://x.awsapps.com/start/#/ ",
                                  "https://x.awsapps.com/start//", "https://x.awsapps.com/start/#//#",
                                  "\u00a0https://x.awsapps.com/start/#\u3000"}) {
    EXPECT_EQ(normalize_start_url(typed), kept) << typed;
    EXPECT_EQ(normalize_start_url(normalize_start_url(typed)), kept) << typed;
  }
  EXPECT_EQ(normalize_start_url(" /#/ "), "");
  EXPECT_EQ(normalize_start_url("https://x.awsapps.com/start#"), "https://x.awsapps.com/start#");
}

TEST(AwsChecks, ErrorSummary) {
  struct Case {
    Json answer;
    std::string summary;
  } cases[] = {
      {Json::parse(R"({"__type":"com.amazon#Denied","message":"No"})"), "Denied: No"},
      {Json::parse(R"({"error":7,"code":"Bad"})"), "Bad"},
      {Json::parse(R"({"error":"invalid_grant","error_description":"Expired"})"), "invalid_grant: Expired"},
      {Json::parse(R"({"Message":"Internal"})"), "Internal"},
      {Json::object(), "an error"},
      {Json(nullptr), "an error"},
      {Json::parse(R"(["error","x"])"), "an error"},
      {Json{{"message", std::string(300, 'm')}}, std::string(200, 'm')},
  };
  for (const auto& c : cases) EXPECT_EQ(aws_error_summary(c.answer), c.summary) << c.answer.dump();
}

}  // namespace
}  // namespace ax
