/*
 * Pins how a secret record is read from and written to JSON, and the rules for its name, spaces
 * and domains. Text goes through the strict parser and then the record reader, and most checks
 * write the resulting row back to compare it with known text. Member order and nulls count,
 * because the written form is compared as a whole string. The case tables pair an input with
 * either an expected error or success.
 */
#include "secrets/secret_record.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// Runs both reading steps. A parse failure is passed on in the same Result type, so the tables
// below can mix malformed JSON text with wrong member types.
Result<SecretRow> read(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::unexpected(j.error());
  return read_secret_record_json(*j);
}

TEST(SecretRecord, DefaultsAndTheThirtyMembers) {
  auto r = read("{}");
  ASSERT_TRUE(r);
  // The row's own spaces are unset here (written as null below); the helper falls back to
  // "personal" when there is no team either.
  EXPECT_EQ(secret_row_spaces(*r), std::vector<std::string>{"personal"});
  Json j = secret_record_json(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison is of a list, so the order of the thirty members is fixed as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "domains", "kind", "mine", "owner", "ownerName",
                                            "value", "version", "createdAt", "updatedAt", "valueAt", "byDevice", "deleted",
                                            "synced", "room", "team", "gen", "keys", "headRev", "roomVersion", "roomDirty",
                                            "shared", "sharedBy", "sharedAt", "replaceHint", "keysSynced", "holder",
                                            "spaces"}));
  // Unset optional members are written as null, not left out, while plain ones show their empty,
  // zero or false default.
  EXPECT_EQ(dump_compact(j),
            R"({"id":"","name":"","description":"","domains":[],"kind":"","mine":false,"owner":"","ownerName":null,)"
            R"("value":"","version":0,"createdAt":0,"updatedAt":0,"valueAt":0,"byDevice":"","deleted":false,)"
            R"("synced":false,"room":null,"team":null,"gen":0,"keys":{},"headRev":0,"roomVersion":0,"roomDirty":false,)"
            R"("shared":null,"sharedBy":null,"sharedAt":null,"replaceHint":null,"keysSynced":false,"holder":"","spaces":null})");
}

TEST(SecretRecord, StrictReading) {
  // The table separates three leniencies from errors. Unknown members are ignored, also inside
  // team; null is accepted for an optional member such as team but refused for a plain one such as
  // mine; and team may be a two-element list, id first. A duplicate is refused at both levels.
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"id":"a","colour":"red"})", nullptr},
      {R"({"id":"a","id":"b"})", "duplicate member \"id\""},
      {R"({"version":"1"})", "invalid type for field `version`"},
      {R"({"version":1.5})", "invalid type for field `version`"},
      {R"({"domains":["a",1]})", "invalid type for field `domains`"},
      {R"({"mine":null})", "invalid type for field `mine`"},
      {R"({"team":{"id":"t"}})", "missing field `name`"},
      {R"({"team":{"name":"n"}})", "missing field `id`"},
      {R"({"team":{"id":"t","name":"n"},"room":"r","spaces":[]})", nullptr},
      {R"({"team":null})", nullptr},
      {R"({"team":{"id":"t","name":"n","extra":[1]}})", nullptr},
      {R"({"team":{"id":"t","id":"u","name":"n"}})", "duplicate member \"id\""},
      {R"({"team":["t","n"]})", nullptr},
      {R"({"team":["t"]})", "missing field `name`"},
      {R"({"team":["t",1]})", "invalid type for field `name`"},
      {R"({"keys":{"a":1}})", "invalid type for field `keys`"},
      {R"({"shared":{"members":[1]},"replaceHint":7,"sharedAt":null,"ownerName":null})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only a part of the message is looked for, so surrounding text may differ; the table in the
      // full-record test compares whole messages.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
    }
  }
  auto listed = read(R"({"team":["t-1","Acme"]})");
  ASSERT_TRUE(listed && listed->team);
  EXPECT_EQ(listed->team->id, "t-1");
  EXPECT_EQ(listed->team->name, "Acme");
  // The list form is accepted on reading only: writing gives the object form.
  EXPECT_EQ(secret_record_json(*listed)["team"], (Json{{"id", "t-1"}, {"name", "Acme"}}));
  auto round = read(R"({"id":"a","colour":"red","shared":{"members":[1]}})");
  // An unknown member is dropped on the way through, whereas the content of shared is kept as free
  // JSON.
  EXPECT_EQ(dump_compact(secret_record_json(*round)).find("colour"), std::string::npos);
  EXPECT_EQ(secret_record_json(*round)["shared"], Json::parse(R"({"members":[1]})"));
}

// Every member set: the stored text as written today, read back the same.
TEST(SecretRecord, FullRecordTextStaysAsItIs) {
  SecretRow r;
  r.id = "s-1";
  r.name = "GITHUB_TOKEN";
  r.description = "CI";
  r.domains = {"github.com", "api.github.com"};
  r.kind = "totp";
  r.mine = true;
  r.owner = "u-1";
  r.ownerName = "Ann";
  r.value = "ghp_x";
  r.version = 4;
  r.createdAt = 10;
  r.updatedAt = 20;
  r.valueAt = 15;
  r.byDevice = "d-1";
  r.deleted = true;
  r.synced = true;
  r.room = "room-1";
  r.team = TeamRef{"t-1", "Team One"};
  r.gen = 2;
  // Inserted as d-2, d-1, but expected in the text as d-1, d-2: the keys are written in sorted
  // order, so the text does not depend on insertion.
  r.keys = {{"d-2", "k2"}, {"d-1", "k1"}};
  r.headRev = 5;
  r.roomVersion = 6;
  r.roomDirty = true;
  r.shared = Json::parse(R"({"members":["u-2"]})");
  r.sharedBy = "u-1";
  r.sharedAt = 30;
  r.replaceHint = Json::parse(R"({"at":1})");
  r.keysSynced = true;
  r.holder = "u-1";
  r.spaces = std::vector<std::string>{"personal", "t-1"};
  const std::string text = dump_compact(secret_record_json(r));
  EXPECT_EQ(text, R"({"id":"s-1","name":"GITHUB_TOKEN","description":"CI","domains":["github.com","api.github.com"],"kind":"totp",)"
            R"("mine":true,"owner":"u-1","ownerName":"Ann","value":"ghp_x","version":4,"createdAt":10,"updatedAt":20,)"
            R"("valueAt":15,"byDevice":"d-1","deleted":true,"synced":true,"room":"room-1",)"
            R"("team":{"id":"t-1","name":"Team One"},"gen":2,"keys":{"d-1":"k1","d-2":"k2"},"headRev":5,"roomVersion":6,)"
            R"("roomDirty":true,"shared":{"members":["u-2"]},"sharedBy":"u-1","sharedAt":30,"replaceHint":{"at":1},)"
            R"("keysSynced":true,"holder":"u-1","spaces":["personal","t-1"]})");
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing the second writing with the first text shows that no member is lost or altered by
  // reading.
  EXPECT_EQ(dump_compact(secret_record_json(*back)), text);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "a secret is an object"},
      {R"({"team":5})", "invalid type for field `team`"},
      {R"({"team":{"id":1,"name":"n"}})", "invalid type for field `id`"},
      {R"({"ownerName":1})", "invalid type for field `ownerName`"},
      {R"({"spaces":"personal"})", "invalid type for field `spaces`"},
      {R"({"sharedAt":"x"})", "invalid type for field `sharedAt`"},
  };
  for (const auto& c : cases) {
    auto bad = read(c.text);
    ASSERT_FALSE(bad) << c.text;
    // Wrong shape and wrong member type share one code; only the message tells them apart.
    EXPECT_EQ(bad.error().code, "bad_record");
    EXPECT_EQ(bad.error().message, c.error) << c.text;
  }
}

TEST(SecretRecord, NamesAndSpaces) {
  // 64 characters is the longest name, and a leading underscore is fine. A leading digit, a hyphen
  // or a letter outside ASCII is refused.
  for (std::string ok : std::vector<std::string>{"_", "A", "STRIPE_KEY", std::string(64, 'a')}) EXPECT_TRUE(is_valid_secret_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "1KEY", "MY-KEY", "ÄKEY", std::string(65, 'a')}) EXPECT_FALSE(is_valid_secret_name(bad)) << bad;
  SecretRow r;
  r.room = "room";
  r.team = TeamRef{"T1", "Team"};
  r.spaces = std::vector<std::string>{"T1"};
  EXPECT_EQ(secret_row_spaces(r), std::vector<std::string>{"T1"});
  r.team = TeamRef{"T2", "Team"};
  // An empty list counts like an unset one: the space then comes from the team, here T2.
  r.spaces = std::vector<std::string>{};
  EXPECT_EQ(secret_row_spaces(r), std::vector<std::string>{"T2"});
}

TEST(SecretRecord, DomainRule) {
  using V = std::vector<std::string>;
  // A case without domains expects the error text instead. A string is split at commas and spaces,
  // and each part loses its scheme, user info, port, path and final dot. The first case thus
  // yields api.example.com twice, which is kept once. In a list, the number 5 and the blank are
  // skipped.
  struct Case {
    Json input;
    std::optional<V> domains;
    std::string error;
  } cases[] = {
      {"https://API.Example.com:8443/v1?x#y, api.example.com", V{"api.example.com"}, ""},
      {"user:pw@host.example.com", V{"host.example.com"}, ""},
      {Json::array({"*.example.com", 5, " "}), V{"*.example.com"}, ""},
      {"*.com", std::nullopt, "\u201c*.com\u201d is too wide: a wildcard needs a domain of its own (*.example.com)."},
      {"10.0.0.1:80", V{"10.0.0.1"}, ""},
      {"[::1]:8080 [0:0:0:0:0:0:0:1]", V{"[::1]", "[0:0:0:0:0:0:0:1]"}, ""},
      {"[zz]", std::nullopt, "\u201c[zz]\u201d is not a domain."},
      {"example.com.", V{"example.com"}, ""},
      {"exa_mple.com", std::nullopt, "\u201cexa_mple.com\u201d is not a domain (like api.example.com or *.example.com)."},
      {5, std::nullopt, "Domains are a list."},
      {nullptr, V{}, ""},
  };
  for (const auto& c : cases) {
    auto r = normalize_secret_domains(&c.input);
    if (c.domains) {
      ASSERT_TRUE(r) << c.input.dump() << ": " << r.error().message;
      EXPECT_EQ(*r, *c.domains);
    } else {
      ASSERT_FALSE(r) << c.input.dump();
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  Json many = Json::array();
  // The names must differ, since equal domains merge before they would count: 21 distinct ones
  // fail, and removing one leaves the allowed 20.
  for (int i = 0; i < 21; ++i) many.push_back("d" + std::to_string(i) + ".example.com");
  EXPECT_EQ(normalize_secret_domains(&many).error().message, "At most 20 domains.");
  many.erase(many.begin());
  EXPECT_TRUE(normalize_secret_domains(&many));
}

}  // namespace
}  // namespace ax
