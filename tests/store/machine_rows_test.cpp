/*
 * Checks how a machine record is read from JSON text and written back, and then how its rows
 * behave in the store. The reader forgives odd numbers in port and createdAt but refuses wrong
 * types elsewhere, and the writer uses one fixed key order with unknown keys at the end. The store
 * tests put rows, mark them deleted or spoil them through SQL, and compare what the normal lookups
 * show with what the list of dirty rows still holds. The last one follows the local machine's own
 * record, using the stored lamport value to tell whether a call wrote anything.
 */
#include "store/machine_rows.hpp"

#include <gtest/gtest.h>

#include "store_test_util.hpp"

namespace ax {
namespace {

using Machines = test::StoreFixture;

// A failed parse is recorded and a default Machine returned, so the calling test goes on. ASSERT
// cannot be used here because it needs a function that returns void.
Machine parse(std::string_view text) {
  auto m = parse_machine_json(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message);
  return m ? *m : Machine{};
}

TEST(MachineJson, MinimalRecordReadsWithDefaultsAndWritesInOrder) {
  // A port given as a string is ignored: it is neither converted nor treated as a fault. On
  // writing, hostId appears as null when unset, whereas an unset port is left out.
  Machine m = parse(R"({"id":"m1","port":"22"})");
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.name, "");
  EXPECT_FALSE(m.port);
  EXPECT_FALSE(m.host_id);
  EXPECT_EQ(m.created_at, 0);
  EXPECT_EQ(dump_compact(machine_json(m)), R"({"id":"m1","name":"","kind":"","deviceId":"","hostId":null,"createdAt":0})");
}

TEST(MachineJson, PortAndCreatedAtAreLenient) {
  struct Case {
    const char* port;
    std::optional<int> want;
  };
  // A port counts only as a whole number from 1 to 65535, so 22.0 gives 22 and 22.5 gives none. A
  // bad value loses just the port, and the record itself still parses.
  for (Case c : {Case{"22", 22}, Case{"22.0", 22}, Case{"0", {}}, Case{"65536", {}}, Case{"22.5", {}},
                 Case{"null", {}}, Case{"65535", 65535}, Case{"-1", {}}}) {
    EXPECT_EQ(parse(std::string(R"({"id":"m","port":)") + c.port + "}").port, c.want) << c.port;
  }
  // Fractions are cut, not rounded, and a string counts as 0. Values beyond the 64-bit range stop
  // at its ends, since converting such a double directly is undefined in C++.
  EXPECT_EQ(parse(R"({"id":"m","createdAt":12.9})").created_at, 12);
  EXPECT_EQ(parse(R"({"id":"m","createdAt":"12"})").created_at, 0);
  EXPECT_EQ(parse(R"({"id":"m","createdAt":-1e30})").created_at, INT64_MIN);
  EXPECT_EQ(parse(R"({"id":"m","createdAt":18446744073709551615})").created_at, INT64_MAX);
}

TEST(MachineJson, UnknownKeysAreKeptAfterSpaces) {
  // Known keys are written in the fixed order whatever their order here. The unknown "later" and
  // "z" follow in the order they were read, and "z" is kept though it is null, while a null
  // identityFile disappears.
  Machine m = parse(R"({"later":[1,2],"id":"m","spaces":["personal"],"kind":"ssh","target":"u@h","port":2222,
                       "identityFile":null,"hostId":"h1","deviceId":"d","name":"N","createdAt":5,"z":null})");
  EXPECT_EQ(dump_compact(machine_json(m)),
            R"({"id":"m","name":"N","kind":"ssh","deviceId":"d","hostId":"h1","target":"u@h","port":2222,)"
            R"("createdAt":5,"spaces":["personal"],"later":[1,2],"z":null})");
}

TEST(MachineJson, StrictFaults) {
  // A repeated key, text after the object and a list around it are all refused, as are wrong types
  // and a missing id.
  for (const char* text : {R"({"name":"x"})", R"({"id":"a","id":"b"})", R"({"id":"a","name":5})",
                           R"({"id":3})", R"({"id":"a","spaces":"personal"})", R"({"id":"a","spaces":[1]})",
                           R"({"id":"a","hostId":1})", R"({"id":"a"} x)", R"([{"id":"a"}])", "not json"}) {
    EXPECT_FALSE(parse_machine_json(text)) << text;
  }
  EXPECT_TRUE(parse_machine_json(" {\"id\":\"a\"} \n"));
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":"x"})", "no \"id\""},
      {R"({"id":"a","name":5})", "\"name\" has the wrong type"},
      {R"({"id":3})", "\"id\" has the wrong type"},
      {R"({"id":"a","spaces":[1]})", "\"spaces\" has the wrong type"},
      {R"({"id":"a","identityFile":false})", "\"identityFile\" has the wrong type"},
  };
  for (const auto& c : cases) {
    auto m = parse_machine_json(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().code, "bad_machine");
    EXPECT_EQ(m.error().message, c.message) << c.text;
  }
}

// Every member set, and a record read back from its own text: the stored
// text as written today.
TEST(MachineJson, FullRecordTextStaysAsItIs) {
  Machine m;
  m.id = "m";
  m.name = "Box";
  m.kind = "ssh";
  m.device_id = "d";
  m.host_id = "h";
  m.target = "u@box";
  m.port = 2200;
  m.identity_file = "/k/id";
  m.created_at = 77;
  m.spaces = std::vector<std::string>{"personal", "t1"};
  // The extra "name" must not reach the output, because a known key would then appear twice. Only
  // "later" is written from here.
  m.extra = Json::parse(R"({"name":"not this one","later":{"a":1}})");
  const std::string text = dump_compact(machine_json(m));
  EXPECT_EQ(text, R"({"id":"m","name":"Box","kind":"ssh","deviceId":"d","hostId":"h","target":"u@box","port":2200,)"
                  R"("identityFile":"/k/id","createdAt":77,"spaces":["personal","t1"],"later":{"a":1}})");
  EXPECT_EQ(dump_compact(machine_json(parse(text))), text);
  // Null for spaces or target reads as unset, so neither key is written again.
  Machine bare = parse(R"({"id":"b","spaces":null,"target":null})");
  EXPECT_EQ(dump_compact(machine_json(bare)), R"({"id":"b","name":"","kind":"","deviceId":"","hostId":null,"createdAt":0})");
}

TEST_F(Machines, PutGetListAndDeletedRows) {
  Machine a = parse(R"({"id":"a","name":"A","kind":"ssh"})");
  Machine b = parse(R"({"id":"b","name":"B","kind":"ssh"})");
  // Subscribed before the first put, so that the notices of both puts are waiting in the queue.
  auto rx = store->subscribe();
  put_machine_row(*store, a, false);
  put_machine_row(*store, b, false);
  EXPECT_EQ(rx.try_recv()->value, (ChangeNotice{"machine", "a"}));
  ASSERT_TRUE(get_machine(*store, "a"));
  EXPECT_EQ(get_machine(*store, "a")->name, "A");
  EXPECT_EQ(list_machines(*store).size(), 2u);

  // The flag keeps the row and marks it deleted. The plain lookups then hide it, while
  // get_machine_row still returns it.
  put_machine_row(*store, b, true);
  EXPECT_FALSE(get_machine(*store, "b"));
  auto row = get_machine_row(*store, "b");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->deleted);
  ASSERT_EQ(list_machines(*store).size(), 1u);
  auto dirty = list_dirty_machine_rows(*store);
  ASSERT_EQ(dirty.size(), 2u);
  // Searched by id, so the test does not depend on the order of the dirty rows.
  auto deleted_row = std::find_if(dirty.begin(), dirty.end(), [](auto& r) { return r.data["id"] == "b"; });
  ASSERT_NE(deleted_row, dirty.end());
  EXPECT_TRUE(deleted_row->deleted);
  EXPECT_EQ(deleted_row->device, "devA");
  // The third write gets 3, after 1 for "a" and 2 for the first put of "b".
  EXPECT_EQ(deleted_row->lamport, 3);
}

TEST_F(Machines, UnreadableRowsAreInvisibleButStillPushed) {
  {
    auto c = store->lock_db();
    // Row x is well-formed JSON apart from its repeated id, which the strict reader refuses, and
    // row z is not JSON at all.
    ASSERT_TRUE(c.db.exec("INSERT INTO machines (id, data, lamport, device) VALUES "
                          "('x', '{\"id\":\"x\",\"id\":\"y\"}', 1, 'd'), ('z', 'junk', 1, 'd')"));
  }
  EXPECT_FALSE(get_machine(*store, "x"));
  EXPECT_TRUE(list_machines(*store).empty());
  auto dirty = list_dirty_machine_rows(*store);
  ASSERT_EQ(dirty.size(), 2u);
  // A row whose text cannot be parsed is still listed, with null in place of its data.
  EXPECT_TRUE(dirty[1].data.is_null());
}

TEST_F(Machines, LocalMachineWrittenOnceAndRewrittenOnChange) {
  Machine first = ensure_local_machine(*store, std::nullopt, "studio");
  EXPECT_EQ(first.id, "dev-devA");
  EXPECT_EQ(first.kind, "local");
  EXPECT_EQ(first.device_id, "devA");
  EXPECT_GT(first.created_at, 0);
  // A write moves this value on, so an unchanged value shows that a call wrote nothing.
  auto lamport = [&] { return get_store_kv(*store, "lamport"); };
  auto after_first = lamport();

  ensure_local_machine(*store, std::nullopt, "studio");
  EXPECT_EQ(lamport(), after_first);

  // Keys the writer does not know do not cause a write.
  {
    auto c = store->lock_db();
    // Plain SQL changes the row without moving the lamport value. The 77 is a mark that later
    // rewrites have to carry over.
    ASSERT_TRUE(c.db.exec(R"(UPDATE machines SET data = json_set(data, '$.createdAt', 77, '$.extra', 1))"));
  }
  ensure_local_machine(*store, std::nullopt, "studio");
  EXPECT_EQ(lamport(), after_first);

  // A new name causes a rewrite, which must keep the stored creation time and not take the current
  // one.
  Machine renamed = ensure_local_machine(*store, std::nullopt, "laptop");
  EXPECT_EQ(renamed.name, "laptop");
  EXPECT_EQ(renamed.created_at, 77);
  EXPECT_EQ(get_machine(*store, "dev-devA")->name, "laptop");

  Machine relayed = ensure_local_machine(*store, "h1", "laptop");
  EXPECT_EQ(get_machine(*store, "dev-devA")->host_id, "h1");
  EXPECT_EQ(relayed.created_at, 77);
  auto n = lamport();
  ensure_local_machine(*store, "h1", "laptop");
  EXPECT_EQ(lamport(), n);
}

}  // namespace
}  // namespace ax
