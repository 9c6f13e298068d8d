/*
 * Checks how connection and sign-in records are written as JSON and read back. A well-filled
 * record goes through writer and reader and must come back equal, with the same text when written
 * again. Tables of small inputs then fix what the readers accept, what they refuse and with which
 * message. Key order, defaults for absent fields and error texts are all compared exactly, so a
 * change to a record's fields shows up here.
 */
#include "connections/conn_record.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// Maps and lists are filled out of order, to tell sorted maps from lists that keep their order.
// The grant's expiresAt is the largest signed 64-bit value, which would not survive a trip through
// a double, and connectedAt is negative because such times must read back too.
Conn full_conn() {
  Conn c;
  c.id = "cn_0123456789abcdef";
  c.space = "personal";
  c.spaceName = "Personal";
  c.owner = "user-1";
  c.service = "github";
  c.name = "github";
  c.label = "Work";
  c.url = "https://example.com/mcp";
  c.auth = "oauth";
  c.defaultOn = true;
  c.toolsets = "repos,issues";
  c.headers = {{"X-B", "2"}, {"Authorization", "Bearer {{secret:GH}}"}};
  c.secret = "GH";
  c.domains = {"b.example.com", "a.example.com"};
  c.account = "pat";
  c.connectedAt = -5;
  c.updatedAt = 1700000000000;
  c.holders = {{"dev-b", "Bee"}, {"dev-a", "Ay"}};
  Grant g;
  g.issuer = "https://issuer";
  g.tokenEndpoint = "https://issuer/token";
  g.client = Client{"client-1", "s3cret", "client_secret_basic"};
  g.scope = "repo";
  g.refreshToken = "rt";
  g.expiresAt = 9223372036854775807;
  c.grant = g;
  c.error = "It stopped.";
  AwsDef aws;
  aws.startUrl = "https://x.awsapps.com/start";
  aws.writeRole = "Admin";
  aws.mcp = true;
  c.aws = aws;
  return c;
}

TEST(ConnRecord, WrittenAndReadBackEqualWithEveryKeyInOrder) {
  const Conn c = full_conn();
  const std::string text = dump_compact(conn_json(c));
  auto back = read_conn_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  // Equal records aren't enough: writing the copy must give the same bytes, so saving an unchanged
  // record doesn't alter its text.
  EXPECT_EQ(dump_compact(conn_json(*back)), text);
  // Field order, nulls written, maps in byte order.
  EXPECT_TRUE(text.starts_with(R"({"id":"cn_0123456789abcdef","space":"personal","spaceName":"Personal","owner":"user-1")"))
      << text;
  EXPECT_NE(text.find(R"("headers":{"Authorization":"Bearer {{secret:GH}}","X-B":"2"})"), std::string::npos);
  EXPECT_NE(text.find(R"("holders":{"dev-a":"Ay","dev-b":"Bee"})"), std::string::npos);
  EXPECT_NE(text.find(R"("connectedFrom":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("revocationEndpoint":null,"client":{"clientId":"client-1")"), std::string::npos);
  EXPECT_NE(text.find(R"("domains":["b.example.com","a.example.com"])"), std::string::npos);
  EXPECT_NE(text.find(R"("writeRole":"Admin","region":"","mcp":true})"), std::string::npos);
  // A new field raises this count, and the "has 23 fields" message in ReadingRules has to change
  // with it.
  EXPECT_EQ(conn_json(c).size(), 23u);

  // The value reader gives the same as the text reader.
  auto from_value = conn_from_json_value(Json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, c);
}

TEST(ConnRecord, SignInRecordsReadBackWithEveryKey) {
  // An empty object reads as a record of defaults, and writing it spells out each key, so this
  // text fixes names, order and default values at once.
  auto s = sso_session_from_json_value(Json::object());
  ASSERT_TRUE(s);
  EXPECT_EQ(dump_compact(sso_session_json(*s)),
            R"({"owner":"","space":"","startUrl":"","ssoRegion":"","client":{"clientId":"","clientSecret":"","expiresAt":0},)"
            R"("token":{"accessToken":"","expiresAt":0,"refreshToken":null},"at":0,"error":null})");
  SsoSession full = *s;
  full.owner = "u";
  full.token.refreshToken = "r";
  full.error = "ended";
  auto back = sso_session_from_json_value(sso_session_json(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // Keys left out of the AWS part don't fail the read: the optional role stays unset and the flag
  // is false.
  auto aws = aws_def_from_json_value(Json::parse(R"({"startUrl":"s","ssoRegion":"eu-west-1"})"));
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->accountId, "");
  EXPECT_FALSE(aws->writeRole);
  EXPECT_FALSE(aws->mcp);
}

TEST(ConnRecord, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // An array is read by position and may stop early, but a 24th element is refused. Type errors
  // give the path, as in `grant.expiresAt`, while duplicates give the bare key. Integers must be
  // written as such: 1e3 fails although it is whole, and 9223372036854775808 is one above the
  // signed 64-bit maximum.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"grant":{"expiresAt":1.5}})", "invalid type for field `grant.expiresAt`"},
      {R"({"grant":{"expiresAt":1e3}})", "invalid type for field `grant.expiresAt`"},
      {R"({"updatedAt":9223372036854775808})", "invalid type for field `updatedAt`"},
      {R"({"domains":null})", "invalid type for field `domains`"},
      {R"({"label":null})", "invalid type for field `label`"},
      {R"({"grant":{"client":{"clientId":"a","clientId":"b"}}})", "duplicate field `clientId`"},
      {R"("text")", "invalid type: expected struct Conn"},
      {R"(["cn_1","personal"])", nullptr},
      {R"([1])", "invalid type for field `id`"},
      {R"(["a","b","c","d","e","f","g","h","i",false,false,"",{},"",[],null,0,null,0,{},null,null,null,"extra"])",
       "invalid length: struct Conn has 23 fields"},
      {R"({"unknown":[1,2,3],"account":null,"connectedAt":-5})", nullptr},
      {R"({"headers":{"X-A":"1","X-A":"2"}})", nullptr},
      {R"({"grant":null})", nullptr},
      {R"({"grant":{}})", nullptr},
      {R"({"id":)", nullptr},  // not JSON: some error
  };
  for (const Case& c : cases) {
    auto read = read_conn_json(c.text);
    // The table marks this text with nullptr like the ones that read, so it must be caught before
    // that branch. Its message isn't fixed, only that reading fails.
    if (std::string_view(c.text) == R"({"id":)") {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.text << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
  // A repeated key is an error in a struct but not in a map, where the last value wins: X-A ends
  // up as "2".
  auto later = read_conn_json(R"({"headers":{"X-A":"1","X-A":"2"},"connectedAt":-5,"account":null})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->headers, (std::map<std::string, std::string>{{"X-A", "2"}}));
  EXPECT_EQ(later->connectedAt, -5);
  EXPECT_FALSE(later->account);
  // An empty object makes a grant that is present with a default client, which differs from null,
  // where there is no grant.
  auto empty_grant = read_conn_json(R"({"grant":{}})");
  ASSERT_TRUE(empty_grant && empty_grant->grant);
  EXPECT_EQ(empty_grant->grant->client, Client{});
  EXPECT_FALSE(empty_grant->grant->expiresAt);
  EXPECT_FALSE(empty_grant->grant->accessToken);
  // Two layers: the read itself succeeds, and the value inside it is an absent grant. Testing only
  // the outer one would take null for a grant.
  auto no_grant = read_grant_json("null");
  ASSERT_TRUE(no_grant);
  EXPECT_FALSE(*no_grant);
  auto client = read_client_json(R"(["id",null,"none"])");
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, (Client{"id", std::nullopt, "none"}));
  auto not_client = read_client_json("5");
  ASSERT_FALSE(not_client);
  EXPECT_EQ(not_client.error().message, "invalid type: expected struct Client");
  auto not_grant = read_grant_json("true");
  ASSERT_FALSE(not_grant);
  EXPECT_EQ(not_grant.error().message, "invalid type: expected struct Grant");
}

}  // namespace
}  // namespace ax
