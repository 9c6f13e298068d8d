/*
 * Checks that one member list per struct drives both the writing of a record to JSON and its
 * reading back. Each `json_members` overload returns a tuple of fields, and the tuple's order sets
 * the order of the written members, which fault is named first, and which list position fills
 * which field. The tests write filled structs, read texts into them, and compare the compact text,
 * the struct or the fault with what is expected.
 */
#include "common/json_record.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

struct Inner {
  std::string name;
  bool on = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// Found by argument-dependent lookup through the type tag, so it stays in the namespace of
// `Inner`; the tag spares making an `Inner` just to ask for its fields.
constexpr auto json_members(std::type_identity<Inner>) {
  return std::tuple{json_field("name", &Inner::name).required(), json_field("on", &Inner::on)};
}

// `kept` starts non-empty so that a null that leaves the default can be told from one that clears
// the text. The defaulted comparison also needs the one of `Inner`.
struct Outer {
  std::string id;
  std::int64_t at = 0;
  std::uint64_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::string kept = "default";
  Json extra;
  friend bool operator==(const Outer&, const Outer&) = default;
};
// Moving a field here changes the expected texts, the positions in the list test and the first
// fault: with both `id` and `at` wrong, `id` is named because it stands first.
constexpr auto json_members(std::type_identity<Outer>) {
  return std::tuple{json_field("id", &Outer::id).required(),
                    json_field("at", &Outer::at),
                    json_field("count", &Outer::count),
                    json_field("note", &Outer::note),
                    json_field("tags", &Outer::tags),
                    json_field("labels", &Outer::labels),
                    json_field("inner", &Outer::inner),
                    json_field("list", &Outer::list),
                    json_field("kept", &Outer::kept).null_as_default(),
                    json_field("extra", &Outer::extra)};
}

struct Open {
  std::string id;
  std::optional<std::string> maybe;
  std::int64_t lenient = 0;
  Json rest = Json::object();
};
// Returns what was expected when it refuses a value, and nullopt when it takes it. 2.7 is stored
// as 2, a value that is neither text nor a number as -1.
std::optional<std::string_view> read_lenient(const Json& v, std::int64_t& out) {
  if (v.is_string()) return "a number, not text";
  out = json_number_trunc_i64(v).value_or(-1);
  return std::nullopt;
}
// `id` is not required here, so a text without it can still reach the fault of `lenient`.
constexpr auto json_members(std::type_identity<Open>) {
  return std::tuple{json_field("id", &Open::id), json_field("maybe", &Open::maybe).omit_when_empty(),
                    json_field("lenient", &Open::lenient).read_with(read_lenient), json_rest(&Open::rest)};
}

// Joins a fault as within|member|reason: a wrong `on` inside `inner` gives "inner|on|true or
// false", and a root that is no object leaves the first two parts empty.
std::string fault_text(const std::expected<Outer, JsonRecordFault>& r) {
  if (r) return "<ok>";
  const auto& f = r.error();
  return f.within + "|" + f.member + "|" + (f.missing ? "missing" : std::string(f.expected));
}

TEST(JsonRecord, WritesEveryMemberInOrderWithEmptyOptionalsAsNull) {
  Outer o;
  o.id = "x";
  EXPECT_EQ(dump_compact(write_json_record(o)),
            R"({"id":"x","at":0,"count":0,"note":null,"tags":[],"labels":{},"inner":null,"list":[],"kept":"default","extra":null})");
  o.note = "n";
  o.tags = {"a", "b"};
  o.labels = {{"k", "v"}};
  o.inner = Inner{"in", true};
  o.list = {Inner{"l", false}};
  o.extra = Json{{"any", 1}};
  const Json written = write_json_record(o);
  EXPECT_EQ(dump_compact(written),
            R"({"id":"x","at":0,"count":0,"note":"n","tags":["a","b"],"labels":{"k":"v"},"inner":{"name":"in","on":true},)"
            R"("list":[{"name":"l","on":false}],"kept":"default","extra":{"any":1}})");
  EXPECT_EQ(read_json_record<Outer>(written), o);
}

TEST(JsonRecord, ReadsDefaultsAndNamesTheFirstFault) {
  auto bare = read_json_record<Outer>(Json::parse(R"({"id":"x","unknown":1,"kept":null,"note":null})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kept, "default");
  EXPECT_FALSE(bare->note);
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {R"({})", "|id|missing"},
      {R"({"id":1})", "|id|text"},
      {R"({"id":"x","at":1.5})", "|at|an integer"},
      {R"({"id":"x","count":-1})", "|count|an unsigned integer"},
      {R"({"id":"x","note":3})", "|note|text"},
      {R"({"id":"x","tags":"a"})", "|tags|a list"},
      {R"({"id":"x","tags":["a",2]})", "|tags|text"},
      {R"({"id":"x","labels":[]})", "|labels|an object"},
      {R"({"id":"x","inner":{}})", "inner|name|missing"},
      {R"({"id":"x","inner":{"name":"n","on":"yes"}})", "inner|on|true or false"},
      {R"({"id":"x","inner":5})", "|inner|an object"},
      {R"({"id":"x","list":[{"name":1}]})", "list|name|text"},
      {R"({"id":"x","kept":5})", "|kept|text"},
      {R"({"id":1,"at":"also wrong"})", "|id|text"},
      {R"([1])", "||an object"},
  };
  // A fault in a list of records has the list's name as its outer part, without an index, while a
  // wrong element of `tags` is reported as a fault of `tags` itself.
  for (const auto& c : cases) EXPECT_EQ(fault_text(read_json_record<Outer>(Json::parse(c.text))), c.fault) << c.text;
}

TEST(JsonRecord, OmittedEmptiesOwnReadersAndTheRestKept) {
  auto read = read_json_record<Open>(Json::parse(R"({"z":1,"lenient":2.7,"id":"x","a":[true],"maybe":null})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lenient, 2);
  EXPECT_EQ(dump_compact(read->rest), R"({"z":1,"a":[true]})");
  EXPECT_EQ(dump_compact(write_json_record(*read)), R"({"id":"x","lenient":2,"z":1,"a":[true]})");
  read->maybe = "m";
  // A name in `rest` that a declared field already has is skipped on writing, so `id` stays "x"
  // and appears once.
  read->rest["id"] = "not written twice";
  EXPECT_EQ(dump_compact(write_json_record(*read)), R"({"id":"x","maybe":"m","lenient":2,"z":1,"a":[true]})");
  auto refused = read_json_record<Open>(Json::parse(R"({"lenient":"3"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().member, "lenient");
  EXPECT_EQ(refused.error().expected, "a number, not text");
}

TEST(JsonRecord, ListsReadByPositionWhenAllowed) {
  // Seven elements fill `id` to `inner`; the three fields past the end are not required, so the
  // reading succeeds.
  auto read = read_json_record<Outer>(Json::parse(R"(["x",5,6,"n",["t"],{},["in",true]])"), true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at, 5);
  EXPECT_EQ(read->count, 6u);
  EXPECT_EQ(read->inner, (Inner{"in", true}));
  EXPECT_EQ(fault_text(read_json_record<Outer>(Json::parse(R"([])"), true)), "|id|missing");
}

}  // namespace
}  // namespace ax
