// The vault's record and usage operations the secret rooms use, and the
// orders and device views they show people in.
#include "secrets/secret_store.hpp"

#include <gtest/gtest.h>

#include "secrets/room_views.hpp"
#include "secrets/secrets_world.hpp"

namespace ax {
namespace {

// Only the five fields that decide whether two rows are duplicates can vary through the
// parameters. `by`, `session`, `ok` and `why` keep their defaults, so two calls with the same
// arguments give rows that count as one.
UseRow use(std::string secret, std::int64_t at, std::string device = "dev-1", std::string tool = "run",
           std::string detail = "npm publish") {
  UseRow row;
  row.secret = std::move(secret);
  row.name = "KEY";
  row.at = at;
  row.device = std::move(device);
  row.tool = std::move(tool);
  row.detail = std::move(detail);
  return row;
}

// Shows a row as its time and, if `by` is set, a slash and that text, so `at` 5 with `by` "a"
// reads "5/a". The `by` part tells apart rows with equal times, which makes their order testable.
std::vector<std::string> tags(const std::vector<UseRow>& rows) {
  std::vector<std::string> out;
  for (const UseRow& r : rows) out.push_back(std::to_string(r.at) + (r.by ? "/" + *r.by : ""));
  return out;
}

TEST(UsageRows, AppendedOnceOrderedOldestFirstAndReadNewestFirst) {
  test::SecretsWorld w;
  SecretVault& vault = w.service->vault();
  auto tagged = [](UseRow row, std::string by) {
    row.by = std::move(by);
    return row;
  };
  // 5, 3, 5: the two rows at 5 keep the order they came in.
  ASSERT_TRUE(append_usage_rows(vault, {tagged(use("s1", 5), "a"), tagged(use("s1", 3), "b"),
                                        tagged(use("s1", 5, "dev-2"), "c")}));
  EXPECT_EQ(tags(w.contents().uses), (std::vector<std::string>{"3/b", "5/a", "5/c"}));
  // Newest first is not the stored list read backwards: that would give 5/c, 5/a, 3/b. Rows with
  // the same time keep their order of arrival in this view too.
  EXPECT_EQ(tags(usage_rows_of_secret(vault, "s1")), (std::vector<std::string>{"5/a", "5/c", "3/b"}));

  // Equal in secret, at, device, tool and detail: a duplicate whatever the
  // rest says, also within one call; any of the five differing is new.
  UseRow again = tagged(use("s1", 3), "someone else");
  again.ok = true;
  again.why = "other";
  again.session = "sess";
  // `again` matches the stored row at 3 and is dropped, so that row keeps "b". The two s2 rows
  // match each other and the first one wins, which leaves "-1/d". A negative time is accepted and
  // sorts before the others.
  ASSERT_TRUE(append_usage_rows(vault, {again, tagged(use("s2", -1), "d"), tagged(use("s2", -1), "e")}));
  EXPECT_EQ(tags(w.contents().uses), (std::vector<std::string>{"-1/d", "3/b", "5/a", "5/c"}));
  const UseRow base = use("s1", 9);
  // Each of the five copies differs from `base` in just one of the deciding fields. If one of
  // those fields were left out of the comparison, its copy would be dropped and the count would
  // grow by fewer than five.
  std::vector<UseRow> variants(5, base);
  variants[0].secret = "s3";
  variants[1].at = 10;
  variants[2].device = "dev-9";
  variants[3].tool = "http";
  variants[4].detail = "other";
  ASSERT_TRUE(append_usage_rows(vault, {base}));
  const std::size_t before = w.contents().uses.size();
  ASSERT_TRUE(append_usage_rows(vault, variants));
  EXPECT_EQ(w.contents().uses.size(), before + 5);
  // The same five once more add nothing, as each now equals a stored row.
  ASSERT_TRUE(append_usage_rows(vault, variants));
  EXPECT_EQ(w.contents().uses.size(), before + 5);

  // Removing a secret takes its rows, even without a record.
  ASSERT_TRUE(remove_secret_record(vault, "s1"));
  // Reads the stored rows themselves, so rows that are merely hidden by the lookup would be found
  // here.
  for (const UseRow& r : w.contents().uses) EXPECT_NE(r.secret, "s1");
  EXPECT_TRUE(usage_rows_of_secret(vault, "s1").empty());
}

TEST(UsageRows, ASecretKeepsItsNewestTwoHundred) {
  test::SecretsWorld w;
  std::vector<UseRow> many;
  // The times run from 1000 down to 796. With a limit of 200 the rows 1000 to 801 stay and the
  // five oldest, 800 to 796, are dropped.
  for (int i = 0; i < 205; ++i) many.push_back(use("s1", 1000 - i));
  ASSERT_TRUE(append_usage_rows(w.service->vault(), {use("s2", 1)}));
  ASSERT_TRUE(append_usage_rows(w.service->vault(), many));
  auto kept = usage_rows_of_secret(w.service->vault(), "s1");
  ASSERT_EQ(kept.size(), kMaxUsesPerSecret);
  EXPECT_EQ(kept.front().at, 1000);
  EXPECT_EQ(kept.back().at, 801);
  // The limit counts per secret: the s2 row at time 1 is older than all the s1 rows, yet it stays.
  EXPECT_EQ(usage_rows_of_secret(w.service->vault(), "s2").size(), 1u);
}

TEST(UsageRows, AppendingNothingStillSaves) {
  test::SecretsWorld w;
  // With the file gone first, its existence afterwards can only come from the append.
  std::filesystem::remove(w.service->vault().path());
  ASSERT_TRUE(append_usage_rows(w.service->vault(), {}));
  EXPECT_TRUE(std::filesystem::exists(w.service->vault().path()));
}

TEST(SecretRecords, LiveLookupsSkipTombstonesButRoomLookupsDoNot) {
  test::SecretsWorld w;
  SecretRow gone = w.mine("GONE");
  gone.deleted = true;
  // The room link stays on the deleted record, which is what the lookup by room goes by.
  gone.room = "room-1";
  w.put(gone);
  EXPECT_FALSE(find_live_secret_record(w.service->vault(), gone.id));
  auto by_room = find_secret_record_by_room(w.service->vault(), "room-1");
  ASSERT_TRUE(by_room);
  EXPECT_EQ(by_room->id, gone.id);
  EXPECT_EQ(list_all_secret_records(w.service->vault()).size(), 1u);
  EXPECT_TRUE(list_live_secret_records(w.service->vault()).empty());
}

// The people sorted, each shown as its name and its "n" tag.
std::vector<std::string> names_in_order(const Json& people) {
  std::vector<Json> list(people.begin(), people.end());
  // The sort has to be stable: people who compare equal, such as the two named Zed, must keep the
  // order they were given in.
  std::stable_sort(list.begin(), list.end(), by_name_then_raw);
  std::vector<std::string> out;
  for (const Json& p : list) {
    // `contains` has to come first, because reading a missing member of a const JSON object with
    // `[]` is undefined.
    std::string shown = p.contains("name") && p["name"].is_string() ? p["name"].get<std::string>() : "<none>";
    if (p.contains("n")) shown += std::to_string(p["n"].get<int>());
    out.push_back(std::move(shown));
  }
  return out;
}

TEST(RoomViews, PeopleByNameLowerCaseFirstOnTies) {
  // Byte order would put "Alice" before "alice" and both before "bob". Here case is ignored at
  // first, and lower case wins only between names that are otherwise equal.
  EXPECT_EQ(names_in_order(Json::parse(R"([{"name":"bob"},{"name":"Alice"},{"name":"alice"}])")),
            (std::vector<std::string>{"alice", "Alice", "bob"}));
  // Same names keep their order; no name (or not a text) sorts as "".
  EXPECT_EQ(names_in_order(Json::parse(R"([{"name":"Zed","n":1},{"name":5},{"name":"Zed","n":2},{}])")),
            (std::vector<std::string>{"<none>", "<none>", "Zed1", "Zed2"}));
}

TEST(RoomViews, DevicesOfTheFirstMatchingPersonInTheirFixedShape) {
  const Json persons = Json::parse(R"([
    {"user":"bob","devices":[{"id":"d1","name":"Laptop","platform":"linux","code":"1234","pk":"k","verified":"yes"},
                             {"changed":true}]},
    {"user":"bob","devices":[{"id":"d9"}]},
    {"user":"carol","devices":{"id":"x"}},
    {"user":"dan"}])");
  // The stored `pk` is left out, "yes" is passed on as it stands, and a missing `changed` becomes
  // false. The second device has only `changed`, so its texts become null and `verified` becomes
  // false. The second bob's d9 is not merged in.
  EXPECT_EQ(dump_compact(devices_of_person(persons, "bob")),
            R"([{"id":"d1","name":"Laptop","platform":"linux","code":"1234","verified":"yes","changed":false},)"
            R"({"id":null,"name":null,"platform":null,"code":null,"verified":false,"changed":true}])");
  // An object in place of the device list, no device list at all and an unknown user each give an
  // empty array, so a caller can loop over the result without a check.
  for (const char* nobody : {"carol", "dan", "eve"}) EXPECT_EQ(devices_of_person(persons, nobody), Json::array()) << nobody;
  EXPECT_EQ(devices_of_person(Json::object(), "bob"), Json::array());
}

}  // namespace
}  // namespace ax
