#include "store/session_listing.hpp"

#include <gtest/gtest.h>

#include <numeric>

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

std::map<std::string, Seen> listed(SessionStore& store, ListingSource source = ListingSource::fields) {
  std::map<std::string, Seen> out;
  auto every = [](const SessionListing& l) {
    std::vector<std::size_t> all(l.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
  };
  auto note = [&](const SessionListing& l, std::size_t i, const ListedText& text) {
    Seen seen;
    l.read_into(i, seen.brief);
    seen.from_text = text.text.has_value();
    seen.written = text.text ? std::string(*text.text) : dump_compact(*text.record);
    out[seen.brief.id] = std::move(seen);
  };
  EXPECT_TRUE(read_session_listing(store, source, every, note).has_value());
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
