#include "store/session_listing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store_test_util.hpp"

namespace ax {
namespace {

using Listing = test::StoreFixture;

// One session as a list sees it: its brief read into a Session, and its
// text (or its record's compact text when it is written from there).
struct Seen {
  Session brief;
  std::string written;
  bool from_text = false;
};

// Every session a list reads, in the list's order.
std::vector<Seen> in_order(SessionStore& store, ListingSource source = ListingSource::fields) {
  std::vector<Seen> out;
  auto every = [](const SessionListing& l) {
    std::vector<std::size_t> all(l.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
  };
  auto note = [&](const SessionListing& l, std::size_t i, const ListedText& text) {
    Seen& seen = out.emplace_back();
    l.read_into(i, seen.brief);
    seen.from_text = text.text.has_value();
    seen.written = text.text ? std::string(*text.text) : dump_compact(*text.record);
  };
  EXPECT_TRUE(read_session_listing(store, source, every, note).has_value());
  return out;
}

std::map<std::string, Seen> listed(SessionStore& store, ListingSource source = ListingSource::fields) {
  std::map<std::string, Seen> out;
  for (Seen& seen : in_order(store, source)) out[seen.brief.id] = std::move(seen);
  return out;
}

// The members a brief carries, from a whole Session.
Session brief_of(const Session& s) {
  Session b;
  b.id = s.id;
  b.space = s.space;
  b.machine_id = s.machine_id;
  b.choice.profile = s.choice.profile;
  b.choice.model = s.choice.model;
  b.profile_label = s.profile_label;
  b.status = s.status;
  b.owner = s.owner;
  b.last_activity_at = s.last_activity_at;
  b.pinned_at = s.pinned_at;
  b.archived_at = s.archived_at;
  return b;
}

void expect_briefs_of_records(SessionStore& store, const std::string& when) {
  auto seen = listed(store);
  auto records = list_session_records(store);
  ASSERT_EQ(seen.size(), records.size()) << when;
  for (const Session& s : records) {
    ASSERT_TRUE(seen.contains(s.id)) << when << ": " << s.id;
    Session expected = brief_of(s);
    Session got = seen[s.id].brief;
    // A brief read into a fresh Session leaves the other members as a new
    // one has them.
    EXPECT_EQ(got, expected) << when << ": " << s.id;
  }
}

TEST_F(Listing, BriefsAndTextsAreTheRecordsWhoeverWroteThem) {
  std::string plain = create_session_record(*store, {{"title", "Plain"}, {"machineId", "m-1"}, {"owner", "u-1"},
                                                      {"space", {{"id", "t-1"}, {"name", "Team"}, {"slug", "team"}}},
                                                      {"pinnedAt", 5}, {"profileLabel", "Work"}})
                          .id;
  std::string odd = create_session_record(*store, {{"title", "Odd"}, {"x-extra", 1}}).id;
  put_session_row(*store, "unreadable", {{"id", "unreadable"}, {"titleAuto", "no"}}, 1, "devA", false, true);
  put_session_row(*store, "gone", {{"id", "gone"}}, 1, "devA", true, true);
  expect_briefs_of_records(*store, "as this host writes them");
  auto seen = listed(*store);
  EXPECT_TRUE(seen[plain].from_text);
  EXPECT_NE(seen[plain].written.find("\"title\":\"Plain\""), std::string::npos) << seen[plain].written;
  EXPECT_EQ(seen[plain].written.find("\"clock\""), std::string::npos) << seen[plain].written;
  // A record with a member Session does not have is written from itself.
  EXPECT_FALSE(seen[odd].from_text);
  EXPECT_NE(seen[odd].written.find("\"x-extra\":1"), std::string::npos);
  EXPECT_FALSE(seen.contains("unreadable"));
  EXPECT_FALSE(seen.contains("gone"));

  // Listed again with nothing changed: the same; then each change, by this
  // store or by another program, is in the next list.
  EXPECT_EQ(listed(*store)[plain].written, seen[plain].written);
  patch_session_record(*store, plain, {{"title", "Renamed here"}, {"archivedAt", 9}});
  expect_briefs_of_records(*store, "after a change here");
  EXPECT_NE(listed(*store)[plain].written.find("Renamed here"), std::string::npos);
  auto other = SqliteDb::open(dir / "sessions.db", "another program");
  ASSERT_TRUE(other.has_value());
  Statement u = other->prepare("UPDATE sessions SET data = ? WHERE id = ?");
  u.bind_all(dump_compact(Json{{"id", plain}, {"title", "Renamed elsewhere"}, {"owner", "u-2"}}), plain);
  ASSERT_TRUE(u.run());
  expect_briefs_of_records(*store, "after another program's write");
  EXPECT_FALSE(listed(*store)[plain].from_text);
  EXPECT_NE(listed(*store)[plain].written.find("Renamed elsewhere"), std::string::npos);
  // Fields rows as a host without listing packs writes them: from the
  // record.
  {
    auto c = store->lock_db();
    ASSERT_TRUE(c.db.exec("UPDATE session_fields SET listing_pack = NULL"));
  }
  expect_briefs_of_records(*store, "fields without packs");
  EXPECT_EQ(listed(*store).size(), 2u);
  // Both sources give the same.
  auto from_fields = listed(*store);
  auto from_records = listed(*store, ListingSource::records);
  ASSERT_EQ(from_fields.size(), from_records.size());
  for (auto& [id, seen] : from_fields) EXPECT_EQ(seen.brief, from_records[id].brief) << id;
}

// The list keeps what it read and reads again only the sessions written
// since: after each kind of change, one after another, by this store or
// another program, it lists what a whole read of the store lists, in the
// same order, each session from the same text.
TEST_F(Listing, AfterEachChangeTheKeptListIsWhatAWholeReadLists) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(create_session_record(*store, {{"title", "Session " + std::to_string(i)}, {"lastActivityAt", 100 + i % 2},
                                                 {"machineId", "m-1"}})
                      .id);
  const std::string odd = create_session_record(*store, {{"title", "Odd"}, {"x-extra", 1}}).id;
  // A store of its own over the same file, whose list, released before
  // each, reads the whole store.
  auto whole = open_session_store(dir.path(), "whole");
  ASSERT_TRUE(whole.has_value());
  auto other = SqliteDb::open(dir / "sessions.db", "another program");
  ASSERT_TRUE(other.has_value());
  auto write_elsewhere = [&](const std::string& sql, const std::string& id, const Json& record) {
    Statement w = other->prepare(sql);
    w.bind_all(dump_compact(record), id);
    EXPECT_TRUE(w.run()) << sql;
  };
  struct Change {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"a rename", [&] { patch_session_record(*store, ids[0], {{"title", "Renamed"}}); }},
      {"a session added", [&] { ids.push_back(create_session_record(*store, {{"title", "Added"}}).id); }},
      {"a deletion", [&] { delete_session(*store, ids[1]); }},
      {"an archive", [&] { patch_session_record(*store, ids[2], {{"archivedAt", 9}, {"archivedBy", "you"}}); }},
      {"a pin", [&] { patch_session_record(*store, ids[4], {{"pinnedAt", 7}}); }},
      {"a record that does not read in place of a session",
       [&] { put_session_row(*store, ids[3], {{"id", ids[3]}, {"titleAuto", "no"}}, 5, "devA", false, true); }},
      {"the record readable again",
       [&] { put_session_row(*store, ids[3], {{"id", ids[3]}, {"title", "Mended"}}, 6, "devA", false, true); }},
      {"a record with members Session does not have, renamed", [&] { patch_session_record(*store, odd, {{"title", "Odd 2"}}); }},
      {"a session given a member Session does not have", [&] { patch_session_record(*store, ids[5], {{"x-new", true}}); }},
      {"one session written twice, another once",
       [&] {
         patch_session_record(*store, ids[0], {{"title", "Once"}});
         patch_session_record(*store, ids[0], {{"title", "Twice"}, {"lastActivityAt", 101}});
         patch_session_record(*store, ids[4], {{"status", "running"}});
       }},
      {"only entries written", [&] { append_session_entry(*store, ids[0], {Json{{"uuid", "e-1"}}}, true); }},
      {"nothing written", [] {}},
      {"another program's write",
       [&] { write_elsewhere("UPDATE sessions SET data = ?1 WHERE id = ?2", ids[0], {{"id", ids[0]}, {"title", "There"}}); }},
      {"a change here after it", [&] { patch_session_record(*store, ids[0], {{"title", "Here again"}}); }},
      {"another program's row",
       [&] {
         write_elsewhere("INSERT INTO sessions (id, data, lamport, device) VALUES (?2, ?1, 1, 'devB')", "s-there",
                         {{"id", "s-there"}, {"title", "From there"}});
       }},
      {"more sessions at once than a list reads again",
       [&] {
         {
           auto c = store->lock_db();
           ASSERT_TRUE(c.db.exec("BEGIN"));
         }
         for (int i = 0; i < 300; ++i) create_session_record(*store, {{"title", "Many " + std::to_string(i)}});
         auto c = store->lock_db();
         ASSERT_TRUE(c.db.exec("COMMIT"));
       }},
      {"a rename after them", [&] { patch_session_record(*store, ids[2], {{"title", "Last"}}); }},
      {"the row another program wrote, written here", [&] { patch_session_record(*store, "s-there", {{"title", "Here"}}); }},
  };
  (void)in_order(*store);
  for (const Change& change : changes) {
    change.make();
    const std::vector<Seen> kept = in_order(*store);
    release_session_list_reader(**whole);
    const std::vector<Seen> read = in_order(**whole);
    ASSERT_EQ(kept.size(), read.size()) << change.name;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].brief, read[i].brief) << change.name << ": " << i;
      EXPECT_EQ(kept[i].written, read[i].written) << change.name << ": " << i;
      EXPECT_EQ(kept[i].from_text, read[i].from_text) << change.name << ": " << i;
    }
  }
  // What the changes made, as a whole read shows it.
  auto seen = listed(*store);
  EXPECT_NE(seen[ids[0]].written.find("Here again"), std::string::npos);
  EXPECT_FALSE(seen.contains(ids[1]));
  EXPECT_NE(seen[ids[3]].written.find("Mended"), std::string::npos);
  EXPECT_FALSE(seen[ids[5]].from_text);
  EXPECT_EQ(seen["s-there"].brief.id, "s-there");
  EXPECT_EQ(seen.size(), 6u + 1u + 1u + 300u);
}

// What the reader kept goes when it is released; the next list reads the
// store again.
TEST_F(Listing, AReleaseLetsTheReaderGoAndTheNextListReadsAgain) {
  std::string id = create_session_record(*store, {{"title", "Before"}}).id;
  EXPECT_EQ(listed(*store).size(), 1u);
  release_session_list_reader(*store);
  create_session_record(*store, {{"title", "After"}});
  EXPECT_EQ(listed(*store).size(), 2u);
  release_session_list_reader(*store);
  release_session_list_reader(*store);
  EXPECT_EQ(listed(*store).size(), 2u);
}

}  // namespace
}  // namespace ax
