/*
 * Covers the life of a session's entries: appending each uuid once, reading back the newest or an
 * earlier page, searching, and collecting the dirty ones in batches. Entries get a rising seq as
 * they are stored, and reads follow that order, not the uuid. Tests append through the store calls
 * and use direct SQL where they need a state those calls would not produce, such as a row with
 * broken JSON.
 */
#include "store/session_entries.hpp"

#include <gtest/gtest.h>

#include "store/checked_writes.hpp"
#include "store/session_rows.hpp"
#include "store_test_util.hpp"

namespace ax {
namespace {

struct Entries : test::StoreFixture {
  std::string sid;
  void SetUp() override {
    StoreFixture::SetUp();
    sid = create_session_record(*store, Json::object()).id;
  }
  // Both ends are included, and entry "u4" carries n = 4, so a test can name an entry by uuid and
  // check it by number.
  void add_numbered(std::string_view session, int from, int to) {
    std::vector<Json> batch;
    for (int i = from; i <= to; ++i) batch.push_back({{"uuid", "u" + std::to_string(i)}, {"n", i}});
    append_session_entry(*store, session, batch, true);
  }
};

// An entry without "n" shows up as -1 and is not skipped, so the length still equals the number of
// entries.
std::vector<int> numbers(const std::vector<Json>& entries) {
  std::vector<int> out;
  for (const auto& e : entries) out.push_back(e.value("n", -1));
  return out;
}

std::vector<std::int64_t> seqs(SessionStore& store, std::string_view sid) {
  std::vector<std::int64_t> out;
  // Declared before the statement, so the statement is destroyed first and never outlives the hold
  // on the database.
  auto c = store.lock_db();
  Statement s = c.db.prepare("SELECT seq FROM entries WHERE session_id = ? ORDER BY seq");
  s.bind_text(1, sid);
  while (s.step() == Statement::Step::row) out.push_back(*s.column_i64(0));
  return out;
}

TEST_F(Entries, AppendKeepsEachUuidOnceAndSkipsEventsWithoutOne) {
  Json a = {{"uuid", "A"}, {"n", 1}};
  Json b = {{"uuid", "B"}, {"n", 2}};
  Json a2 = {{"uuid", "A"}, {"n", 3}};
  auto rx = store->subscribe();
  // Passed over are a bare string, an object without a uuid, an empty uuid and a numeric one. The
  // second "A" is dropped as well, so n stays 1. None of them uses up a seq: the two stored
  // entries get 1 and 2.
  auto stored = append_session_entry(*store, sid, {a, Json("text"), Json::object(), {{"uuid", ""}}, {{"uuid", 5}}, b, a2},
                                     true);
  EXPECT_EQ(stored, (std::vector<Json>{a, b}));
  EXPECT_EQ(seqs(*store, sid), (std::vector<std::int64_t>{1, 2}));
  // One notice covers the whole batch, however many entries it stored.
  auto n = rx.try_recv();
  ASSERT_TRUE(n && n->value);
  EXPECT_EQ(*n->value, (ChangeNotice{"entries", sid}));
  EXPECT_FALSE(rx.try_recv());
  // Nothing new: no notice.
  EXPECT_TRUE(append_session_entry(*store, sid, {a}, true).empty());
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(Entries, AppendToMissingOrDeletedSessionStoresNothing) {
  EXPECT_TRUE(append_session_entry(*store, "nope", {{{"uuid", "x"}}}, true).empty());
  delete_session(*store, sid);
  // Subscribed after the delete, so a notice found later could only come from the append.
  auto rx = store->subscribe();
  EXPECT_TRUE(append_session_entry(*store, sid, {{{"uuid", "x"}}}, true).empty());
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM entries"), 0);
}

// The checked append takes only what it committed: a refused append leaves
// every event with its caller, who keeps them to write again.
TEST_F(Entries, ACheckedAppendMovesOutWhatItStoredAndLeavesARefusedOneWhole) {
  Json a = {{"uuid", "A"}, {"n", 1}, {"text", std::string(64, 'a')}};
  Json b = {{"uuid", "B"}, {"n", 2}};
  Json c = {{"uuid", "C"}, {"n", 3}};
  std::vector<Json> first{b};
  ASSERT_TRUE(append_session_entries_checked(*store, sid, first, true));
  {
    auto db = store->lock_db();
    // The trigger lets A in and fails on C, so the refusal comes in the middle of the batch. The
    // count of 1 below shows that A was rolled back and only the earlier B remains.
    ASSERT_TRUE(db.db.exec(
        "CREATE TRIGGER no_c BEFORE INSERT ON entries WHEN NEW.uuid = 'C' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  std::vector<Json> refused{a, c};
  EXPECT_FALSE(append_session_entries_checked(*store, sid, refused, true));
  EXPECT_EQ(refused, (std::vector<Json>{a, c}));
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM entries"), 1);
  {
    auto db = store->lock_db();
    ASSERT_TRUE(db.db.exec("DROP TRIGGER no_c;"));
  }
  std::vector<Json> taken{a, b, c};
  auto stored = append_session_entries_checked(*store, sid, taken, true);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<Json>{a, c}));
  EXPECT_EQ(taken[1], b);  // stored before: not taken
  // B was stored before the other two, so it comes first although its n is 2.
  EXPECT_EQ(numbers(load_last_session_entries(*store, sid, 10)), (std::vector<int>{2, 1, 3}));
}

TEST_F(Entries, NewestAndEarlierCounts) {
  add_numbered(sid, 1, 1500);
  EXPECT_EQ(count_earlier_session_entries(*store, sid), 0);
  // There are now 2500 entries and the newest 2000 are set apart, which leaves 500 earlier ones
  // and makes 501 the first number loaded. With 1500 entries nothing was left over.
  add_numbered(sid, 1501, 2500);
  EXPECT_EQ(count_earlier_session_entries(*store, sid), 500);
  auto newest = numbers(load_last_session_entries(*store, sid, kNewestEntries));
  ASSERT_EQ(newest.size(), 2000u);
  EXPECT_EQ(newest.front(), 501);
  EXPECT_EQ(newest.back(), 2500);
  // The newest entries are picked from the end but returned oldest first.
  EXPECT_TRUE(std::is_sorted(newest.begin(), newest.end()));
}

TEST_F(Entries, StoredTextsAreTheEntriesWrittenAgainByteForByte) {
  // These values are easily altered on the way through: control characters, an integer above the
  // signed 64-bit range, a negative zero, an empty object and bytes that are not valid UTF-8.
  std::vector<Json> events = {
      {{"uuid", "a"}, {"text", "é \"quoted\" \\ tab\t nl\n \u0001 emoji 😀"}},
      {{"uuid", "b"}, {"n", -12}, {"big", 18446744073709551615u}, {"x", 0.1}, {"y", 1e300}, {"z", -0.0}},
      {{"uuid", "c"}, {"nested", {{"a", Json::array({1, "2", nullptr, true})}, {"b", Json::object()}}}},
      {{"uuid", "d"}, {"bad", std::string("\xff\xfe cut")}},
  };
  append_session_entry(*store, sid, events, true);
  {
    // A row spoilt outside the store is left out of both (and counted).
    auto c = store->lock_db();
    // The JSON text stops after the key, so it cannot be parsed. Seq 99 puts the row last, well
    // within the number of entries asked for.
    c.db.cached("INSERT INTO entries (session_id, uuid, seq, data) VALUES (?, 'e', 99, '{\"uuid\":')")
        .bind_all(sid)
        .run();
  }
  auto parsed = load_last_session_entries(*store, sid, kNewestEntries);
  auto [texts, left_out] = load_last_session_entry_texts(*store, sid, kNewestEntries);
  EXPECT_EQ(left_out, 1u);
  ASSERT_EQ(texts.size(), parsed.size());
  ASSERT_EQ(texts.size(), 4u);
  // The texts call must return exactly what parsing and writing again would give, so a caller may
  // use either one.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], dump_compact(parsed[i])) << i;
}

TEST_F(Entries, PagingBackwards) {
  add_numbered(sid, 1, 10);
  // The page ends just before the named entry: of 1, 2 and 3, the two nearest are returned in
  // ascending order and one is left as earlier.
  auto page = load_session_entries_page(*store, sid, "u4", 2);
  EXPECT_EQ(numbers(page.entries), (std::vector<int>{2, 3}));
  EXPECT_EQ(page.earlier, 1);
  // An unknown uuid gives an empty page with nothing earlier, not the newest entries.
  auto missing = load_session_entries_page(*store, sid, "nope", 2);
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.earlier, 0);
  auto first = load_session_entries_page(*store, sid, "u1", 2);
  EXPECT_TRUE(first.entries.empty());
  EXPECT_EQ(first.earlier, 0);
}

TEST_F(Entries, PageLimits) {
  add_numbered(sid, 1, 6000);
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // A limit of zero or less means 2000, and a larger one is capped at 5000. Of the 5999 entries
  // before u6000, a limit of 7 leaves 5992 as earlier.
  for (Case c : {Case{0, 2000}, Case{-3, 2000}, Case{10000, 5000}, Case{7, 7}}) {
    auto page = load_session_entries_page(*store, sid, "u6000", c.limit);
    EXPECT_EQ(page.entries.size(), c.want) << c.limit;
    EXPECT_EQ(page.earlier, static_cast<std::int64_t>(5999 - c.want)) << c.limit;
  }
}

TEST_F(Entries, ToolUsesByQuotedWord) {
  // The word is matched with its quotes, as it stands in the stored JSON. Entry 3 is therefore
  // found although the value is nested, and entry 2, where it is part of a sentence, is not.
  append_session_entry(*store, sid,
                       {{{"uuid", "1"}, {"type", "tool_use"}}, {{"uuid", "2"}, {"text", "a tool_use here"}},
                        {{"uuid", "3"}, {"content", {{{"type", "tool_use"}}}}}},
                       true);
  auto uses = list_tool_use_entries(*store, sid);
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0]["uuid"], "1");
  EXPECT_EQ(uses[1]["uuid"], "3");
}

TEST_F(Entries, SearchMatchesTitlesThenEntriesLiterally) {
  std::string titled = create_session_record(*store, {{"title", "Fix the ÉCLAIR build"}}).id;
  std::string previewed = create_session_record(*store, {{"preview", "about 100% done"}}).id;
  std::string percent = create_session_record(*store, Json::object()).id;
  std::string underscore = create_session_record(*store, Json::object()).id;
  std::string backslash = create_session_record(*store, Json::object()).id;
  append_session_entry(*store, percent, {{{"uuid", "1"}, {"text", "50% off"}}}, true);
  append_session_entry(*store, underscore, {{{"uuid", "1"}, {"text", "a_b"}}}, true);
  append_session_entry(*store, backslash, {{{"uuid", "1"}, {"text", "C:\\dir"}}}, true);
  append_session_entry(*store, sid, {{{"uuid", "1"}, {"text", "50 percent, axb"}}}, true);
  append_session_entry(*store, titled, {{{"uuid", "1"}, {"text", "eclair"}}}, true);

  // Case is ignored for accented letters in titles too, but the accent itself counts.
  EXPECT_EQ(search_session_ids(*store, "éclair"), std::vector<std::string>{titled});
  // The title and preview match comes before the one found in an entry. As a wildcard the percent
  // sign would also have brought in "50 percent".
  EXPECT_EQ(search_session_ids(*store, "0%"), (std::vector<std::string>{previewed, percent}));
  // The underscore stands for itself, otherwise "axb" would match as well.
  EXPECT_EQ(search_session_ids(*store, "a_b"), std::vector<std::string>{underscore});
  // Stored JSON text holds the backslash escaped.
  EXPECT_EQ(search_session_ids(*store, "C:\\\\dir"), std::vector<std::string>{backslash});
  EXPECT_EQ(search_session_ids(*store, "AXB"), std::vector<std::string>{sid});
  // An empty query matches all six sessions, the fixture's own included.
  EXPECT_EQ(search_session_ids(*store, "").size(), 6u);
}

TEST_F(Entries, DirtyBatchGroupsRunsOfOneSession) {
  std::string s1 = "s1";
  std::string s2 = "s2";
  create_session_record(*store, {{"id", s1}});
  create_session_record(*store, {{"id", s2}});
  // s2 is appended first, yet s1 leads the batch below: groups follow the session id, not the time
  // of writing.
  append_session_entry(*store, s2, {{{"uuid", "a"}}}, true);
  append_session_entry(*store, s1, {{{"uuid", "a"}}, {{"uuid", "b"}}, {{"uuid", "c"}}}, true);
  append_session_entry(*store, sid, {{{"uuid", "clean"}}}, false);
  {
    auto c = store->lock_db();
    // The spoilt entry must keep its place in the batch, with null for its data.
    ASSERT_TRUE(c.db.exec("UPDATE entries SET data = 'junk' WHERE session_id = 's1' AND uuid = 'c'"));
  }
  auto batch = load_dirty_entries_batch(*store, 1000);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].session_id, "s1");
  ASSERT_EQ(batch[0].entries.size(), 3u);
  EXPECT_EQ(batch[0].entries[0].second, 1);
  EXPECT_EQ(batch[0].entries[1].second, 2);
  EXPECT_TRUE(batch[0].entries[2].first.is_null());
  EXPECT_EQ(batch[1].session_id, "s2");
  EXPECT_EQ(batch[1].entries.size(), 1u);
  // The limit counts entries, not sessions, so both of the two allowed come from s1 and make a
  // single group.
  EXPECT_EQ(load_dirty_entries_batch(*store, 2).size(), 1u);
}

TEST(LikePattern, EscapesInOrder) {
  // The backslash has to be escaped before the wildcards, or the ones added for % and _ would be
  // doubled. Here a\%_b becomes a\\\%\_b, and a bare % on each side then makes it a "contains"
  // pattern.
  EXPECT_EQ(like_contains_pattern("a\\%_b"), "%a\\\\\\%\\_b%");
}

}  // namespace
}  // namespace ax
