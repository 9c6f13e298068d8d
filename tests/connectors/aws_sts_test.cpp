// AssumeRole's pieces, and the whole call against the stand-in STS, which
// computes every signature again with botocore.
#include "connectors/aws_sts.hpp"

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "support/fake_aws.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

constexpr const char* kAssumerId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kAssumerSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kRole = "arn:aws:iam::123456789012:role/Reader";
constexpr std::int64_t kNewYear2027 = 1798761600000;

std::string header_of(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "<none>";
}

TEST(AwsSts, EncodesCleansAndClamps) {
  EXPECT_EQ(aws_uri_encode("aZ09-_.~ :/+é"), "aZ09-_.~%20%3A%2F%2B%C3%A9");
  struct Case {
    std::string given, cleaned;
  } names[] = {
      {"é.x", "-.x"},
      {"", "--"},
      {"a", "a-"},
      {std::string(70, 'n'), std::string(64, 'n')},
      {"pelorcast-ann@example.com", "pelorcast-ann@example.com"},
      {"a b+c=d,e_f/g", "a-b+c=d,e_f-g"},
      {std::string(63, 'n') + "éé", std::string(63, 'n') + "-"},
  };
  for (const auto& c : names) EXPECT_EQ(clean_role_session_name(c.given), c.cleaned) << c.given;
  EXPECT_EQ(clamp_assume_role_duration(0), 900u);
  EXPECT_EQ(clamp_assume_role_duration(3600), 3600u);
  EXPECT_EQ(clamp_assume_role_duration(100000), 43200u);

  AssumeRoleRequest r;
  r.role_arn = kRole;
  r.session_name = "s";
  r.duration_seconds = 900;
  EXPECT_EQ(assume_role_form_body(r),
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FReader"
            "&RoleSessionName=s&DurationSeconds=900");
  r.external_id = "";
  EXPECT_EQ(assume_role_form_body(r).find("ExternalId"), std::string::npos);
  r.external_id = "ext:1/2";
  EXPECT_TRUE(assume_role_form_body(r).ends_with("&ExternalId=ext%3A1%2F2"));
}

TEST(AwsSts, ReadsXmlTags) {
  EXPECT_EQ(xml_tag_text("<a><Code>\n  Denied \n</Code></a>", "Code"), "Denied");
  EXPECT_EQ(xml_tag_text("<M>&amp;lt; &lt;&gt;&quot;&apos;&amp; &copy;</M>", "M"), "&lt; <>\"'& &copy;");
  EXPECT_EQ(xml_tag_text("<Code>one</Code><Code>two</Code>", "Code"), "one");
  EXPECT_FALSE(xml_tag_text("<Code>open", "Code"));
  EXPECT_FALSE(xml_tag_text("<Code a=\"1\">x</Code>", "Code"));
}

// The signatures botocore gives the same requests.
TEST(AwsSts, SignsLikeAws) {
  const std::string body =
      "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FReader"
      "&RoleSessionName=pelorcast-a%40b.example&DurationSeconds=900";
  AwsCredentials key{kAssumerId, kAssumerSecret, std::nullopt, std::nullopt};
  auto plain = sign_aws_form_post("http://127.0.0.1:4567/", body, "eu-west-1", "sts", key, kNewYear2027);
  ASSERT_TRUE(plain);
  EXPECT_EQ(header_of(*plain, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(header_of(*plain, "x-amz-date"), "20270101T000000Z");
  EXPECT_EQ(header_of(*plain, "x-amz-security-token"), "<none>");
  EXPECT_EQ(header_of(*plain, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20270101/eu-west-1/sts/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=d4d2bd803b0d6321722dc2cee309900aad094822ce41be5628baeaa1c4db9cc1");

  key.session_token = "FwoGZXIvYXdzEXAMPLE//token=";
  auto temporary =
      sign_aws_form_post("https://sts.eu-west-1.example:443/", body, "eu-west-1", "sts", key, kNewYear2027);
  ASSERT_TRUE(temporary);
  EXPECT_EQ(header_of(*temporary, "x-amz-security-token"), "FwoGZXIvYXdzEXAMPLE//token=");
  EXPECT_EQ(header_of(*temporary, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20270101/eu-west-1/sts/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
            "Signature=2705e141699499eefdf238972347bc09a912783a462314aeb4a56573a71e833d");
}

TEST(AwsSts, ReadsAnswersAndRefusals) {
  const std::string role = kRole;
  struct Case {
    int status;
    std::string body;
    std::string error;
  } refusals[] = {
      {403, "<Error><Code>AccessDenied</Code><Message></Message></Error>",
       "AWS refused to let the assumer credential assume " + role +
           " (AccessDenied). Check the role's trust policy (the assumer's principal, the external id) and that the "
           "assumer may sts:AssumeRole it."},
      {403, "<Error><Code>AccessDenied</Code><Message>not &quot;trusted&quot;</Message></Error>",
       "AWS refused to let the assumer credential assume " + role +
           " (AccessDenied: not \"trusted\"). Check the role's trust policy (the assumer's principal, the external "
           "id) and that the assumer may sts:AssumeRole it."},
      {400, "<Code>ExpiredToken</Code>", "The assumer credential has expired: replace it."},
      {403, "<Code>InvalidClientTokenId</Code>",
       "AWS doesn't know the assumer credential (it was deleted or rotated): replace it."},
      {403, "<Code>SignatureDoesNotMatch</Code><Message>x</Message>",
       "AWS doesn't know the assumer credential (it was deleted or rotated): replace it."},
      {400, "not xml", "AWS STS refused it (400)."},
      {429, "<Code>Throttling</Code><Message>" + std::string(300, 'm') + "</Message>",
       "AWS STS refused it (Throttling: " + std::string(200, 'm') + ")."},
      {200, "<SecretAccessKey>s</SecretAccessKey>", "AWS STS's answer had no credentials."},
  };
  for (const auto& c : refusals) {
    auto r = read_assume_role_answer(c.status, c.body, role);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
  auto no_token = read_assume_role_answer(
      200, "<AccessKeyId>ASIA1</AccessKeyId><SecretAccessKey>s</SecretAccessKey><Expiration>soon</Expiration>", role);
  ASSERT_TRUE(no_token);
  EXPECT_FALSE(no_token->session_token);
  EXPECT_FALSE(no_token->expires_at_ms);
}

struct StsFixture : ::testing::Test {
  test::FakeAws aws;
  AssumeRoleRequest request;
  StsFixture() {
    aws.add_sts_key(kAssumerId, kAssumerSecret);
    request.region = "eu-west-1";
    request.role_arn = kRole;
    request.session_name = "pelorcast-ann@example.com";
    request.duration_seconds = 900;
    request.endpoints = aws_endpoints("eu-west-1", aws.url());
    request.assumer = AwsCredentials{kAssumerId, kAssumerSecret, std::nullopt, std::nullopt};
  }
  std::expected<AwsCredentials, std::string> assume() { return test::run_task(assume_aws_role(request)); }
};

TEST_F(StsFixture, AssumesTheRoleWithACheckedSignature) {
  request.external_id = "ext-1:2";
  const std::int64_t before = now_ms();
  auto got = assume();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->access_key_id.starts_with("ASIAFAKESTS"));
  EXPECT_TRUE(got->secret_access_key.starts_with("fake-sts-secret-"));
  EXPECT_TRUE(got->session_token && got->session_token->starts_with("fake-sts-token-"));
  ASSERT_TRUE(got->expires_at_ms);
  EXPECT_GE(*got->expires_at_ms, before / 1000 * 1000 + 900000 - 1000);
  EXPECT_LE(*got->expires_at_ms, now_ms() + 900000);

  auto sent = aws.requests("/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["signature"]["valid"], true) << dump_compact(sent[0]["signature"]);
  EXPECT_EQ(sent[0]["signature"]["region"], "eu-west-1");
  EXPECT_EQ(sent[0]["form"]["RoleArn"], kRole);
  EXPECT_EQ(sent[0]["form"]["RoleSessionName"], "pelorcast-ann@example.com");
  EXPECT_EQ(sent[0]["form"]["DurationSeconds"], "900");
  EXPECT_EQ(sent[0]["form"]["ExternalId"], "ext-1:2");
}

TEST_F(StsFixture, SignsWithTheAssumersSessionToken) {
  aws.add_sts_key("ASIATEMPORARY0000001", "temporary-secret", "the-session-token");
  request.assumer = AwsCredentials{"ASIATEMPORARY0000001", "temporary-secret", std::string("the-session-token"), 0};
  request.duration_seconds = 0;
  auto got = assume();
  ASSERT_TRUE(got) << got.error();
  auto sent = aws.requests("/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["signature"]["valid"], true) << dump_compact(sent[0]["signature"]);
  EXPECT_EQ(sent[0]["headers"]["x-amz-security-token"], "the-session-token");
  EXPECT_EQ(sent[0]["form"]["DurationSeconds"], "900");
}

TEST_F(StsFixture, AwsRefusalsBecomeTheirSentences) {
  struct Case {
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {[&] { request.assumer.secret_access_key = "another-secret"; },
       "AWS doesn't know the assumer credential (it was deleted or rotated): replace it."},
      {[&] { request.assumer.access_key_id = "AKIAUNKNOWN000000000"; },
       "AWS doesn't know the assumer credential (it was deleted or rotated): replace it."},
      {[&] { aws.sts(Json{{"keys", {{kAssumerId, {{"secret", kAssumerSecret}, {"expired", true}}}}}}); },
       "The assumer credential has expired: replace it."},
      {[&] { aws.sts(Json{{"roles", Json::array({"arn:aws:iam::123456789012:role/Other"})}}); },
       std::string("AWS refused to let the assumer credential assume ") + kRole +
           " (AccessDenied: User: AKIAIOSFODNN7EXAMPLE is not authorized to perform: sts:AssumeRole on resource: " +
           kRole +
           "). Check the role's trust policy (the assumer's principal, the external id) and that the assumer may "
           "sts:AssumeRole it."},
      {[&] { aws.sts(Json{{"refuse", {{"code", "RegionDisabledException"}, {"status", 403}}}}); },
       "AWS STS refused it (RegionDisabledException)."},
      {[&] { aws.sts(Json{{"omit", Json::array({"AccessKeyId"})}}); }, "AWS STS's answer had no credentials."},
  };
  const AssumeRoleRequest usual = request;
  for (auto& c : cases) {
    request = usual;
    aws.sts(Json{{"keys", {{kAssumerId, {{"secret", kAssumerSecret}}}}}, {"roles", nullptr}, {"omit", Json::array()},
                 {"refuse", Json::object()}});
    c.arrange();
    auto got = assume();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(StsFixture, NothingIsSentToAWrongRoleOrAddress) {
  request.role_arn = "arn:aws:iam::12345678901:role/Short";
  EXPECT_EQ(assume().error(), kNotARoleArn);
  request.role_arn = kRole;
  request.endpoints.sts = "http://sts.example.com";
  EXPECT_EQ(assume().error(), "http://sts.example.com/ isn't an address Pelorcast sends AWS credentials to (https only).");
  EXPECT_TRUE(aws.requests().empty());

  request.endpoints.sts = "http://127.0.0.1:1";
  auto unreachable = assume();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("AWS STS can't be reached (")) << unreachable.error();
}

}  // namespace
}  // namespace ax
