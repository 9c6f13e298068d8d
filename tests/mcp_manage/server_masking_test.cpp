#include "mcp_manage/server_masking.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

const std::string kDots = "••••••";

TEST(LooksLikeSecret, ShapesOfKeysAndOfOrdinaryWords) {
  struct Case {
    std::string text;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"a1b2c3d4e5f6g7h8i9j0k1l2m3n4", true},    // 28 letters and digits
      {"a1b2c3d4e5f6g7h8i9j0/k1l2m3n4", false},  // a path separator
      {"abcdefghijklmnopqrstuvwxyzabcd", false},  // letters only
      {"123456789012345678901234567", false},     // digits only
      {"a1b2c3d4e5f6g7h8i9j0k1l2.json", false},  // a file name
      {"a1b2c3d4e5f6g7h8i9j0k1l2 m3", false},    // a blank
      {"a1b2c3d4e5f6g7h8i9j0k", false},          // too short
      {"ghp_abcdefgh1234", true},                // a token prefix, 16 long
      {"ghp_abc", false},                        // the prefix, too short
      {"sk-abcdefghij", true},
      {"eyJhbGciOi.eyJzdWIi.sig", true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
}

TEST(MaskArgs, FlagsAssignmentsUrlsAndWords) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"--api-key", "hunter2"}, {"--api-key", kDots}},
      {{"--api-key", "--verbose"}, {"--api-key", "--verbose"}},
      {{"--api-key", ""}, {"--api-key", kDots}},
      {{"--token=abc"}, {"--token=" + kDots}},
      {{"--port=8080"}, {"--port=8080"}},
      {{"GITHUB_TOKEN=abc"}, {"GITHUB_TOKEN=" + kDots}},
      {{"DATA_DIR=/home/me/data"}, {"DATA_DIR=/home/me/data"}},
      {{"-y", "@scope/server", "/srv/files"}, {"-y", "@scope/server", "/srv/files"}},
      {{"a1b2c3d4e5f6g7h8i9j0k1l2m3n4"}, {kDots}},
      {{"https://me:pw@example.test/x?key=abc&page=2"},
       {"https://me:PCSTMASKED@example.test/x?key=PCSTMASKED&page=2"}},
      {{"--header", "x"}, {"--header", "x"}},
      {{"--verbose", "value"}, {"--verbose", "value"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_args(c.in), c.out) << c.in[0];
}

TEST(MaskUrl, HidesOnlySecretParts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://example.test/mcp", "https://example.test/mcp"},
      {"https://u:secret@example.test/", "https://u:PCSTMASKED@example.test/"},
      {"https://example.test/hooks/a1b2c3d4e5f6g7h8i9j0k1l2m3n4/end",
       "https://example.test/hooks/PCSTMASKED/end"},
      {"https://example.test/?access_token=x&q=cats#frag", "https://example.test/?access_token=PCSTMASKED&q=cats#frag"},
      {"http://127.0.0.1:9000/sse?flag", "http://127.0.0.1:9000/sse?flag"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url(c.in), c.out) << c.in;
}

TEST(MaskAuthValue, KeepsTheSchemeOnly) {
  EXPECT_EQ(mask_auth_value("Basic dXNlcjpwYXNz"), "Basic " + kDots);
  EXPECT_EQ(mask_auth_value("bearer   abc"), "bearer " + kDots);
  EXPECT_EQ(mask_auth_value("dXNlcjpwYXNz"), kDots);
  EXPECT_EQ(mask_auth_value(""), kDots);
}

TEST(MaskSecretsInText, HidesKeysAndUrlPartsInSentences) {
  EXPECT_EQ(mask_secrets_in_text("Failed to connect to https://u:pw@host.test/x: refused"),
            "Failed to connect to https://u:PCSTMASKED@host.test/x: refused");
  EXPECT_EQ(mask_secrets_in_text("bad key a1b2c3d4e5f6g7h8i9j0k1l2m3n4 given"), "bad key " + kDots + " given");
  EXPECT_EQ(mask_secrets_in_text("set API_TOKEN=abc and retry"), "set API_TOKEN=" + kDots + " and retry");
  EXPECT_EQ(mask_secrets_in_text("No MCP server found with name: files"),
            "No MCP server found with name: files");
  EXPECT_EQ(mask_secrets_in_text("✘ Failed — ghp_abcdefgh12345"), "✘ Failed — " + kDots);
}

TEST(ArgValueText, TheArgumentRule) {
  EXPECT_EQ(arg_value_text(Json()), "null");
  EXPECT_EQ(arg_value_text(Json("x")), "x");
  EXPECT_EQ(arg_value_text(Json::parse(R"([1,null,"a",[2,3]])")), "1,,a,2,3");
  EXPECT_EQ(arg_value_text(Json::parse(R"({"a":1})")), "[object Object]");
  EXPECT_EQ(arg_value_text(Json(true)), "true");
  EXPECT_EQ(arg_value_text(Json(8080)), "8080");
}

TEST(MaskedLists, HeadersKeepSchemesAndEnvValuesAreAlwaysHidden) {
  Json headers = Json::parse(R"({"Authorization":"Bearer abc","X-Plain":"visible","N":5})");
  EXPECT_EQ(masked_header_list(headers),
            Json::parse(R"([{"name":"Authorization","value":"Bearer ••••••"},{"name":"X-Plain","value":"••••••"},)"
                        R"({"name":"N","value":"••••••"}])"));
  EXPECT_EQ(masked_env_list(Json::parse(R"({"HOME":"/x","KEY":"y"})")),
            Json::parse(R"([{"key":"HOME","value":"••••••"},{"key":"KEY","value":"••••••"}])"));
  EXPECT_EQ(masked_header_list(Json("x")), Json::array());
}

}  // namespace
}  // namespace ax
