// trust.json and client/removed-hosts.json: the formats as read and
// written, overlapping changes, damaged files.
#include "relay/trust_file.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// A host record with the least it needs: no platform and not registered. Tests copy it and change
// single fields.
TrustedHost studio() { return TrustedHost{"studio", "cHVi", "2026-01-02T03:04:05.678Z", std::nullopt, false}; }

TEST(TrustFile, ReadsEveryFormAndCountsDamageAsEmpty) {
  // The cases draw a line between two kinds of fault. A bad host record hides only itself: with
  // three to five values allowed, "a2" with two and "a6" with six are dropped while "a3" to "a5"
  // stay. A wrong kind at the top level, or a repeated key, damages the whole file, and then
  // nothing of it is used.
  struct Case {
    std::string name;
    std::string text;
    // What reading it gives: the listed host ids, the owner, the clients'
    // size, whether it counts as damaged.
    std::vector<std::string> hosts;
    // A nullptr in a case is JSON null, which is also what a damaged file gives: the repeated
    // owner yields neither "a" nor "b".
    Json owner;
    std::size_t clients;
    bool damaged;
  } cases[] = {
      {"object form", R"({"owner":"me","clients":{"c":{}},"hosts":{"a1":["n","p","t"]},"pins":{}})", {"a1"}, "me", 1,
       false},
      {"array of four like the object", R"(["me",{"c":{}},{"a1":{"name":"n","pub":"p","pairedAt":"t"}},{}])", {"a1"},
       "me", 1, false},
      {"short array keeps defaults", R"([null,{}])", {}, nullptr, 0, false},
      {"a host without pairedAt hides only itself",
       R"({"hosts":{"a1":{"name":"n","pub":"p"},"a2":{"name":"m","pub":"q","pairedAt":"t"}}})", {"a2"}, nullptr, 0,
       false},
      {"host records of three to five values",
       R"({"hosts":{"a3":["n","p","t"],"a4":["n","p","t","linux"],"a5":["n","p","t",null,true],"a2":["n","p"],"a6":["n","p","t",null,true,1]}})",
       {"a3", "a4", "a5"}, nullptr, 0, false},
      {"a host with a wrong kind of value",
       R"({"hosts":{"a1":{"name":"n","pub":"p","pairedAt":"t","registered":"yes"},"a2":{"name":"n","pub":"p","pairedAt":"t","platform":7}}})",
       {}, nullptr, 0, false},
      {"a repeated key", R"({"owner":"a","owner":"b"})", {}, nullptr, 0, true},
      {"clients of the wrong kind", R"({"clients":[]})", {}, nullptr, 0, true},
      {"an owner of the wrong kind", R"({"owner":5})", {}, nullptr, 0, true},
      {"an array of five", R"([null,{},{},{},{}])", {}, nullptr, 0, true},
      {"not JSON", "{", {}, nullptr, 0, true},
      {"a number", "7", {}, nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading text gives no error to handle. Damage is told by a flag on an otherwise empty
    // result.
    Trust trust = read_trust_text(c.text);
    std::vector<std::string> ids;
    for (auto& [id, host] : collect_trusted_hosts(trust)) ids.push_back(id);
    // Compares the order as well as the ids, so hosts must come out in the order the file lists
    // them.
    EXPECT_EQ(ids, c.hosts);
    EXPECT_EQ(trust.owner, c.owner);
    EXPECT_EQ(trust.clients.size(), c.clients);
    EXPECT_EQ(trust.damaged, c.damaged);
  }
  // The shortest array form, where the platform and the registered flag take their defaults.
  auto host = read_trusted_host(Json::parse(R"(["n","p","t"])"));
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->registered);
  EXPECT_FALSE(host->platform);
}

TEST(TrustFile, WritesTheFourKeysAndHostsInTheirPlace) {
  test::TempDir dir;
  Trust missing = read_trust_file(dir.path()).value();
  // A missing file is an ordinary first start, not damage.
  EXPECT_FALSE(missing.damaged);
  EXPECT_TRUE(collect_trusted_hosts(read_trust_file(dir.path()).value()).empty());
  // The callback changes the trust in memory, and returning true is what has it written to the
  // file.
  change_trust_file(dir.path(), [](Trust& trust) {
    put_trusted_host(trust, "first-host", studio());
    TrustedHost second = studio();
    second.platform = "linux";
    second.registered = true;
    put_trusted_host(trust, "second-host", second);
    return true;
  });
  const fs::path file = dir / "trust.json";
  EXPECT_EQ(test::file_mode(file), 0600u);
  std::string text = test::read_text(file);
  EXPECT_TRUE(text.ends_with("}\n"));
  Json saved = Json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : saved.items()) keys.push_back(k);
  // The order is part of the format. Sorted keys would put clients first, so this also shows that
  // insertion order survives writing and parsing.
  EXPECT_EQ(keys, (std::vector<std::string>{"owner", "clients", "hosts", "pins"}));
  EXPECT_EQ(saved["owner"], nullptr);
  // registered false and an absent platform leave their keys out.
  EXPECT_EQ(saved["hosts"]["first-host"],
            (Json{{"name", "studio"}, {"pub", "cHVi"}, {"pairedAt", "2026-01-02T03:04:05.678Z"}}));
  EXPECT_EQ(saved["hosts"]["second-host"]["platform"], "linux");
  EXPECT_EQ(saved["hosts"]["second-host"]["registered"], true);

  // Replacing keeps the entry's place; removing closes the gap.
  change_trust_file(dir.path(), [](Trust& trust) {
    TrustedHost renamed = studio();
    renamed.name = "attic";
    // The id already exists, so its record is replaced where it stands, while the unknown
    // "third-host" goes to the end. The file then lists first, second, third.
    put_trusted_host(trust, "first-host", renamed);
    put_trusted_host(trust, "third-host", studio());
    return true;
  });
  auto hosts = collect_trusted_hosts(read_trust_file(dir.path()).value());
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].first, "first-host");
  EXPECT_EQ(hosts[0].second.name, "attic");
  change_trust_file(dir.path(), [](Trust& trust) {
    // An empty optional removes the entry. With second gone, third moves from index 2 to index 1.
    put_trusted_host(trust, "second-host", std::nullopt);
    return true;
  });
  hosts = collect_trusted_hosts(read_trust_file(dir.path()).value());
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1].first, "third-host");
}

// Every change reads the file, alters it and writes it back. If two of them overlapped without
// waiting for each other, the later write would drop the host added by the earlier one.
TEST(TrustFile, FiftyOverlappingChangesAreAllKept) {
  test::TempDir dir;
  test::put_text(dir / "trust.json", R"({"owner":"me","clients":{"phone":{"name":"p"}},"hosts":{},"pins":{"x":1}})");
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value, because the loop goes on changing i while the thread runs.
    threads.emplace_back([&, i] {
      change_trust_file(dir.path(), [i](Trust& trust) {
        put_trusted_host(trust, "host-" + std::to_string(i), studio());
        return true;
      });
    });
  }
  for (auto& t : threads) t.join();
  Trust trust = read_trust_file(dir.path()).value();
  // The ids are all different, host-0 to host-49, so a smaller count would mean that a change was
  // lost.
  EXPECT_EQ(collect_trusted_hosts(trust).size(), 50u);
  EXPECT_EQ(trust.owner, "me");
  EXPECT_EQ(trust.clients.size(), 1u);
  // Pins, like the owner and the client, were there before and no callback touched them, so they
  // must come through all fifty rewrites.
  EXPECT_EQ(trust.pins, (Json{{"x", 1}}));
}

TEST(TrustFile, ADamagedFileIsMovedAsideBeforeAChangeReplacesIt) {
  test::TempDir dir;
  // The repeated hosts key makes the file count as damaged, though it still holds a paired phone
  // that would be lost if it were simply overwritten.
  const std::string damaged = R"({"clients":{"phone":{"name":"p"}},"hosts":{},"hosts":{}})";
  test::put_text(dir / "trust.json", damaged);
  EXPECT_TRUE(read_trust_file(dir.path()).value().damaged);
  // A change that writes nothing leaves the file alone.
  change_trust_file(dir.path(), [](Trust&) { return false; });
  EXPECT_EQ(test::read_text(dir / "trust.json"), damaged);
  change_trust_file(dir.path(), [](Trust& trust) {
    put_trusted_host(trust, "first-host", studio());
    return true;
  });
  // The new file starts from an empty trust, so it holds just the added host. The phone remains
  // only in the file moved aside.
  EXPECT_EQ(collect_trusted_hosts(read_trust_file(dir.path()).value()).size(), 1u);
  std::vector<std::string> aside;
  for (auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    // Only the start of the name is fixed, so the directory is searched by prefix.
    if (name.starts_with("trust.unreadable-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  // The copy must match byte for byte, as it is all that is left of the old content.
  EXPECT_EQ(test::read_text(dir / aside[0]), damaged);
}

TEST(RemovedHosts, ABadNoteIsSkippedAndTheOthersKept) {
  test::TempDir dir;
  test::put_text(dir / "client" / "removed-hosts.json",
                 R"({"good-1":{"name":"a","pub":"k1","by":null,"source":"unpaired","at":5},)"
                 R"("bad":{"name":"b","pub":"k2","by":"computer","at":6},)"
                 R"("good-2":{"name":"c","platform":"linux","pub":"k3","by":"computer","source":"host","at":7}})");
  RemovedNotes notes = load_removed_notes(dir.path()).value();
  // The note "bad" has no source and is skipped. "good-1" is kept although it has no platform and
  // its by is null, so those two may be missing.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].first, "good-1");
  EXPECT_FALSE(notes[0].second.by);
  EXPECT_EQ(notes[1].second, (RemovedNote{"c", "linux", "k3", "computer", "host", 7}));

  // Forgetting by key takes notes under other ids too, and writes.
  change_removed_notes(dir.path(), [](RemovedNotes& n) {
    // Gives a third id the same key as "good-2", so that forgetting by key has two notes to find.
    n.emplace_back("good-3", RemovedNote{"d", std::nullopt, "k3", std::nullopt, "unpaired", 8});
    return true;
  });
  // Takes "good-1" by its id and "good-2" and "good-3" by the key k3, which leaves nothing.
  EXPECT_TRUE(forget_removed_notes(dir.path(), "good-1", std::string_view("k3")));
  EXPECT_TRUE(load_removed_notes(dir.path()).value().empty());
  Json saved = Json::parse(test::read_text(dir / "client" / "removed-hosts.json"));
  EXPECT_TRUE(saved.empty());
  // No note matches any more, and the result says that nothing was forgotten. Without a key, only
  // the id is compared.
  EXPECT_FALSE(forget_removed_notes(dir.path(), "good-1", std::nullopt));

  change_removed_notes(dir.path(), [](RemovedNotes& n) {
    n.emplace_back("host-x", RemovedNote{"d", std::nullopt, "k4", std::nullopt, "unpaired", 9});
    return true;
  });
  saved = Json::parse(test::read_text(dir / "client" / "removed-hosts.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : saved["host-x"].items()) keys.push_back(k);
  // No platform key; "by" written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "pub", "by", "source", "at"}));
  EXPECT_EQ(saved["host-x"]["by"], nullptr);
}

}  // namespace
}  // namespace ax
