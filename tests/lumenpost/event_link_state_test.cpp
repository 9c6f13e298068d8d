// The event link's state and its file lumenpost.json: the lenient load,
// the saved form, serialised saves, a restart's pending deliveries and a
// damaged file kept aside.
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumenpost/event_link_state.hpp"
#include "lumenpost_rig.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// Each file is parsed, read into tables and written back, so the comparison shows what loading
// keeps. A member of the wrong type turns into its empty form (`"log":{"a":1}` gives `[]`), and
// one odd entry costs only itself (`"seen":["x",3,"y"]` gives `["x","y"]`). The members differ in
// strictness: a pending list that is empty or no list is dropped, a note entry that is no list
// stays as `[]`, and outbox and cards take any value. Unknown members such as `other` vanish.
TEST(EventTables, TheFileIsReadMemberByMember) {
  struct Case {
    const char* file;
    const char* saved;
  } cases[] = {
      {"[]", R"({"subs":{},"pending":{},"notes":{},"seen":[],"outbox":{},"log":[],"cards":[]})"},
      {R"({"subs":[1],"pending":{"a":[],"b":7,"c":[{"id":"d1"}]},"notes":{"s":5,"t":[{"n":1}]},"seen":["x",3,"y"],)"
       R"("outbox":{"d1":"odd"},"log":{"a":1},"cards":[1,{"c":2}],"other":true})",
       R"({"subs":{},"pending":{"c":[{"id":"d1"}]},"notes":{"s":[],"t":[{"n":1}]},"seen":["x","y"],)"
       R"("outbox":{"d1":"odd"},"log":[],"cards":[1,{"c":2}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_compact(event_tables_json(read_event_tables(Json::parse(c.file)))), c.saved);
  // Batch timing isn't among the saved members, so reading makes it from the pending lists: "s1"
  // holds a delivery and gets an entry, the empty "s2" gets none.
  EventTables t = read_event_tables(Json::parse(R"({"pending":{"s1":[{"id":"d"}],"s2":[]}})"));
  // The size is asserted first because `operator[]` below would insert a zeroed entry for a
  // missing "s1" and the zero checks would then pass.
  ASSERT_EQ(t.batch_timing.size(), 1u);
  EXPECT_EQ(t.batch_timing["s1"].first_at, 0);
  EXPECT_EQ(t.batch_timing["s1"].last_at, 0);
}

// A file that reads again after the start joins what the link took in
// meanwhile: the stored go first, and each list keeps only its newest
// past what it keeps.
TEST(EventTables, AJoinedFileKeepsEachListWithinItsBound) {
  // The bounded lists get three entries on the link's own side, to be joined with stored lists
  // that are already full.
  EventTables own;
  EventTables stored;
  for (int i = 0; i < 3; ++i) {
    own.seen.push_back("own-" + std::to_string(i));
    own.log.push_back(Json{{"own", i}});
    own.cards.push_back(Json{{"own", i}});
    own.notes["s1"].push_back(Json{{"own", i}});
  }
  // Each stored list is filled exactly to its bound, so the three own entries push out exactly the
  // three oldest stored ones, 0 to 2.
  for (std::size_t i = 0; i < kSeenKept; ++i) stored.seen.push_back("stored-" + std::to_string(i));
  for (std::size_t i = 0; i < kLogKept; ++i) stored.log.push_back(Json{{"stored", i}});
  for (std::size_t i = 0; i < kCardsKept; ++i) stored.cards.push_back(Json{{"stored", i}});
  for (std::size_t i = 0; i < kNotesKept; ++i) stored.notes["s1"].push_back(Json{{"stored", i}});
  stored.seen.push_back("own-1");  // already among its own: kept once
  join_stored_event_tables(own, std::move(stored));

  // The union has kSeenKept + 3 distinct ids, since "own-1" counts once. Dropping three leaves
  // "stored-3" in front; a doubled "own-1" would have moved the front on to "stored-4".
  ASSERT_EQ(own.seen.size(), kSeenKept);
  EXPECT_EQ(own.seen.front(), "stored-3");
  // With three own ids in the last three places, the newest stored id sits at index kSeenKept - 4:
  // "stored-i" has moved down to index i - 3.
  EXPECT_EQ(own.seen[kSeenKept - 4], "stored-" + std::to_string(kSeenKept - 1));
  EXPECT_EQ(own.seen.back(), "own-2");
  struct Case {
    const char* what;
    // The lists are copied into one vector type so that a single loop can check all three.
    std::vector<Json> got;
    std::size_t kept;
  } cases[] = {
      {"log", {own.log.begin(), own.log.end()}, kLogKept},
      {"cards", {own.cards.begin(), own.cards.end()}, kCardsKept},
      {"notes", own.notes["s1"], kNotesKept},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.got.size(), c.kept) << c.what;
    EXPECT_EQ(c.got.front(), (Json{{"stored", 3}})) << c.what;
    EXPECT_EQ(c.got[c.kept - 4], (Json{{"stored", c.kept - 1}})) << c.what;
    EXPECT_EQ(c.got.back(), (Json{{"own", 2}})) << c.what;
  }
}

// gtest builds a new fixture object for each test, so every test has its own rig and no state
// object carries over.
class EventLinkFile : public ::testing::Test {
 protected:
  fs::path file() const { return rig.data / "lumenpost.json"; }
  test::LumenpostRig rig;
};

TEST_F(EventLinkFile, SavesHoldTheSevenMembersCompactAndPrivate) {
  auto state = rig.open_state();
  // Opening with no file present must not create one; the first save does.
  EXPECT_FALSE(fs::exists(file()));
  {
    // The inner scope releases the tables before the save runs, so the lock isn't held while the
    // save needs them.
    auto lock = state->lock_tables();
    state->tables().cards.push_back(Json{{"session", "s1"}});
    state->tables().seen.push_back("d1");
    // The space status lives in memory only: it is set here and must be absent from the text
    // compared below.
    state->tables().space_status["personal"] = Json{{"state", "ended"}};
  }
  rig.io.run(save_event_link_state(*state));
  const std::string text = test::read_text(file());
  // Comparing the raw text, not parsed JSON, also fixes the member order and the compact form.
  EXPECT_EQ(text, R"({"subs":{},"pending":{},"notes":{},"seen":["d1"],"outbox":{},"log":[],"cards":[{"session":"s1"}]})");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLinkFile, ConcurrentChangesEndWithTheFinalTables) {
  auto state = rig.open_state();
  std::vector<std::future<void>> saves;
  // Parameters, not captures: the coroutine outlives the lambda object.
  auto change = [](std::shared_ptr<EventLinkState> s, int i) -> Task<void> {
    {
      // The lock ends before the `co_await`, so it isn't held while this coroutine is suspended
      // and the other changes can reach the tables.
      auto lock = s->lock_tables();
      s->tables().subs["sub-" + std::to_string(i)] = Json{{"id", i}, {"space", "personal"}};
      s->tables().log.push_back(Json{{"n", i}});
    }
    co_await save_event_link_state(*s);
  };
  // All fifty are started before any is waited for, so their saves may overlap. A save holding
  // older tables must not land after one holding newer ones, or the file would lack the last
  // changes.
  for (int i = 0; i < 50; ++i) saves.push_back(rig.io.start(change(state, i)));
  // `get` waits for each save and rethrows what it threw; the file is compared only once all have
  // ended.
  for (auto& f : saves) f.get();
  Json expected;
  {
    auto lock = state->lock_tables();
    // The order of the log depends on how the coroutines were scheduled, so the expected value is
    // taken from the tables and not written out.
    expected = event_tables_json(state->tables());
  }
  EXPECT_EQ(expected["subs"].size(), 50u);
  EXPECT_EQ(Json::parse(test::read_text(file())), expected);
}

// A file whose read did not finish at the start, readable by the first
// saves of two changes made at once: whichever writes last, the file holds
// the stored records beside both changes, and a restart finds them all.
TEST_F(EventLinkFile, SavesAfterAFailedStartReadKeepWhatTheyJoined) {
  Json stored = event_tables_json(EventTables{});
  // Two thousand records with 500-character labels make a file of over a million bytes, which
  // gives the two saves below time to overlap.
  for (int i = 0; i < 2000; ++i)
    stored["subs"]["stored-" + std::to_string(i)] = Json{{"id", i}, {"space", "personal"}, {"label", std::string(500, 's')}};
  test::write_text(file(), dump_compact(stored));
  EventLinkDeps deps{rig.data, rig.connectors, {}, rig.io.executor(), {}, {}};
  // The state is built directly, with empty tables beside a full file, because `rig.open_state()`
  // would read the file first.
  auto state = std::make_shared<EventLinkState>(std::move(deps), EventTables{}, std::nullopt, true);
  auto change = [](std::shared_ptr<EventLinkState> s, int i) -> Task<void> {
    {
      auto lock = s->lock_tables();
      s->tables().subs["own-" + std::to_string(i)] = Json{{"id", i}, {"space", "personal"}};
    }
    co_await save_event_link_state(*s);
  };
  auto first = rig.io.start(change(state, 1));
  auto second = rig.io.start(change(state, 2));
  first.get();
  second.get();
  const Json subs = Json::parse(test::read_text(file()))["subs"];
  // 2000 stored records and one from each change. A save that wrote only its own tables, or joined
  // the file without the other change, would give fewer.
  EXPECT_EQ(subs.size(), 2002u);
  for (const char* id : {"stored-0", "stored-1999", "own-1", "own-2"}) EXPECT_TRUE(subs.contains(id)) << id;
  // A second state opened on the same directory stands for the restart and must load what the
  // saves wrote.
  auto again = rig.open_state();
  auto lock = again->lock_tables();
  EXPECT_EQ(again->tables().subs.size(), 2002u);
}

TEST_F(EventLinkFile, ARestartKeepsWhatWasSavedAndPendingListsAreReady) {
  test::write_text(file(), R"({"subs":{"w1":{"id":"w1","space":"personal"}},"pending":{"s1":[{"id":"d1"}]},)"
                           R"("notes":{},"seen":["d0"],"outbox":{},"log":[],"cards":[]})");
  auto state = rig.open_state();
  auto lock = state->lock_tables();
  EXPECT_EQ(state->tables().subs.count("w1"), 1u);
  ASSERT_EQ(state->tables().pending["s1"].size(), 1u);
  // The count is checked before the entry is read, since `operator[]` would create a zeroed one
  // and hide that the load had made none.
  ASSERT_EQ(state->tables().batch_timing.count("s1"), 1u);
  EXPECT_EQ(state->tables().batch_timing["s1"].last_at, 0);
  EXPECT_EQ(state->tables().seen.front(), "d0");
}

TEST_F(EventLinkFile, ADamagedFileIsKeptAsideBeforeTheFirstSave) {
  // The text breaks off after `"pending":`, so it doesn't parse at all. Here nothing is salvaged,
  // not even the complete "w1" record, unlike a parseable file with odd members.
  const std::string damaged = R"({"subs":{"w1":{"id":"w1"}},"pending":)";
  test::write_text(file(), damaged);
  auto state = rig.open_state();
  EXPECT_TRUE(state->tables().subs.empty());
  EXPECT_EQ(test::read_text(file()), damaged);  // opening alone changes nothing
  rig.io.run(save_event_link_state(*state));
  // The directory is searched by prefix because the rest of the kept file's name isn't fixed.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(rig.data))
    if (e.path().filename().string().starts_with("lumenpost.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text(aside[0]), damaged);
  EXPECT_TRUE(Json::parse(test::read_text(file())).is_object());
  // The file is valid by now, so a second save must replace it without setting another copy aside.
  rig.io.run(save_event_link_state(*state));  // kept aside once
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(rig.data))
    count += e.path().filename().string().starts_with("lumenpost.unreadable-");
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace ax
