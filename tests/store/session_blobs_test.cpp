/*
 * Stores attachments for one session and checks which inserts count, how they are found by hash
 * and how they are removed. The fixture creates the session first, because an insert for a missing
 * or deleted session is dropped without a row.
 */
#include "store/session_blobs.hpp"

#include <gtest/gtest.h>

#include "store/session_rows.hpp"
#include "store_test_util.hpp"

namespace ax {
namespace {

struct Blobs : test::StoreFixture {
  std::string sid;
  std::vector<std::uint8_t> bytes{'h', 'i'};
  void SetUp() override {
    StoreFixture::SetUp();
    sid = create_session_record(*store, Json::object()).id;
  }
  void add(std::string_view sha, std::int64_t at, std::string_view name = "a.txt") {
    // The 2 is the size and has to agree with the two bytes held by the fixture.
    insert_session_blob(*store, sid, sha, name, "text/plain", 2, at, bytes, true);
  }
};

// The two hashes differ only in their first digit, so kSha1 sorts before kSha2.
const std::string kSha1 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSha2 = "1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(Blobs, SameContentTwiceIsOneRowAndOneNotice) {
  auto rx = store->subscribe();
  add(kSha1, 5, "first.txt");
  add(kSha1, 6, "second.txt");
  auto list = list_session_blobs(*store, sid);
  ASSERT_EQ(list.size(), 1u);
  // The first insert wins: the second changes no name and sends no notice. Listings also leave the
  // content out, so data is empty here.
  EXPECT_EQ(list[0].name, "first.txt");
  EXPECT_TRUE(list[0].data.empty());
  auto n = rx.try_recv();
  ASSERT_TRUE(n && n->value);
  EXPECT_EQ(*n->value, (ChangeNotice{"attachment", sid}));
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(Blobs, DeletedOrMissingSessionStoresNothing) {
  insert_session_blob(*store, "nope", kSha1, "a", "t", 2, 1, bytes, true);
  delete_session(*store, sid);
  add(kSha1, 1);
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM blobs"), 0);
}

TEST_F(Blobs, PrefixLookUp) {
  add(kSha1, 1);
  auto full = find_blob_by_sha_prefix(*store, sid, kSha1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->data, bytes);
  EXPECT_EQ(full->size, 2);
  EXPECT_TRUE(find_blob_by_sha_prefix(*store, sid, kSha1.substr(0, 16)));
  // A prefix needs 16 to 64 lower-case hex digits, so 15 and 65 both fail. Percent signs must not
  // act as wildcards, or the last one would match any blob.
  for (std::string bad : {kSha1.substr(0, 15), kSha1 + "0", std::string("0123456789ABCDEF"), std::string("%%%%%%%%%%%%%%%%")}) {
    EXPECT_FALSE(find_blob_by_sha_prefix(*store, sid, bad)) << bad;
  }
  EXPECT_FALSE(find_blob_by_sha_prefix(*store, "other", kSha1));
}

TEST_F(Blobs, ListedByTimeThenSha) {
  add(kSha2, 5);
  add(kSha1, 5);
  // This hash would sort last, but its earlier time puts it first.
  add(std::string(64, 'f'), 1);
  auto list = list_session_blobs(*store, sid);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].sha, std::string(64, 'f'));
  EXPECT_EQ(list[1].sha, kSha1);
  EXPECT_EQ(list[2].sha, kSha2);
}

TEST_F(Blobs, MarkCleanAndDeleteWithParts) {
  add(kSha1, 1);
  mark_blob_clean(*store, sid, kSha1);
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM blobs WHERE dirty = 0"), 1);
  {
    auto c = store->lock_db();
    // The part belongs to a session that has no record, and deleting by session id must still
    // clear it.
    ASSERT_TRUE(c.db.exec("INSERT INTO blob_parts VALUES ('lonely', 'x', 0, 2, '{}', x'00')"));
  }
  delete_session_blobs(*store, "lonely");
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM blob_parts"), 0);
  delete_session_blobs(*store, sid);
  EXPECT_EQ(test::count_rows(*store, "SELECT COUNT(*) FROM blobs"), 0);
}

}  // namespace
}  // namespace ax
