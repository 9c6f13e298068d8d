// The page list, the inbox and a page's details through the built ax-host,
// over pages written into its store before the start.
#include <gtest/gtest.h>

#include "page_routes/pages_host.hpp"
#include "store/sqlite.hpp"

namespace ax {
namespace {

using test::page_id;
using test::test_page;

// Keeps the order of the answer, so comparing the result checks sorting as well as selection. A
// title that is not text throws and fails the test.
std::vector<std::string> titles(const Json& pages) {
  std::vector<std::string> out;
  for (const Json& p : pages) out.push_back(p["title"].get<std::string>());
  return out;
}

// SetUp runs before each test of the fixture, so each has its own host and a newly seeded store.
class PageListsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host.sign_in("u-me");
    host.seed([](PageStore& store) {
      // Update and creation times run in different orders on purpose: by update the pages go 1, 2,
      // 3, 4, by creation 4, 2, 3, 1, so a sort by the wrong column shows.
      auto own = [&](int n, std::string title, std::string slug, std::int64_t updated, std::int64_t created) {
        Page p = test_page(page_id(n), std::move(title), updated);
        p.slug = std::move(slug);
        p.created_at = created;
        ASSERT_TRUE(put_page(store, p));
      };
      own(1, "Quarterly Plan", "quarterly-plan", 1000, 100);
      own(2, "apple", "fruit-a", 900, 300);
      own(3, "Apple", "fruit-b", 800, 200);
      // The slug holds "plan" while the title does not, which lets the search case prove that
      // slugs are searched too.
      own(4, "banana", "plan-b", 700, 400);
      // Updated last of all, so it would head the personal list if the space filter let it
      // through.
      Page team = test_page(page_id(5), "Team page", 1100);
      team.space = PageSpace{"t1", "Team One", "team-one"};
      ASSERT_TRUE(put_page(store, team));
      ASSERT_TRUE(upsert_page_link(store, page_id(5), "sess-1", std::nullopt));
      auto shared = [&](int n, std::string title, std::string access, std::int64_t updated,
                        std::optional<std::int64_t> shared_at, bool seen, std::string holder) {
        Page p = test_page(page_id(n), std::move(title), updated, "u-ann");
        p.access = std::move(access);
        p.shared_at = shared_at;
        p.seen = seen;
        p.holder = std::move(holder);
        p.created_at = 50;
        ASSERT_TRUE(put_page(store, p));
      };
      shared(6, "Shared one", "edit", 9, 5, false, "");
      shared(7, "Shared two", "view", 7, std::nullopt, true, "u-me");
      // Its update time, 8, lies between those of the other two shared pages; if the holder were
      // ignored, it would appear between them.
      shared(8, "Held elsewhere", "edit", 8, 1, false, "u-other");
      // Another account's own page, and a row whose title is not text (a
      // number put there turns into text under the column's affinity; bytes
      // stay bytes).
      Page theirs = test_page(page_id(9), "Theirs", 600, "u-other");
      theirs.holder = "";
      ASSERT_TRUE(put_page(store, theirs));
      ASSERT_TRUE(put_page(store, test_page(page_id(10), "Numbered", 500)));
      // Written by SQL because a Page carries its title as a string and could not hold bytes. The
      // row is expected to be left out of the lists, not to break them.
      auto db = store.lock_db();
      ASSERT_TRUE(db.db.exec("UPDATE pages SET title = X'35' WHERE id = '" + page_id(10) + "'"));
    });
    host.start();
  }

  test::PagesHost host;
};

TEST_F(PageListsHost, SpaceFilterSearchAndSortPickAndOrderThePages) {
  // A session filter wins over `space`, as the team page is found under "personal". Unknown values
  // such as "other" or "Name" act as if not given. The search drops outer spaces and ignores case.
  // Sorting by name ignores case too, and "apple" comes before "Apple" as the one updated later
  // (900 against 800).
  const struct {
    const char* query;
    std::vector<std::string> titles;
  } cases[] = {
      {"", {"Quarterly Plan", "apple", "Apple", "banana", "Shared one", "Shared two"}},
      {"?space=personal", {"Quarterly Plan", "apple", "Apple", "banana", "Shared one", "Shared two"}},
      {"?space=", {"Quarterly Plan", "apple", "Apple", "banana", "Shared one", "Shared two"}},
      {"?space=t1", {"Team page"}},
      {"?session=sess-1&space=personal", {"Team page"}},
      {"?filter=mine", {"Quarterly Plan", "apple", "Apple", "banana"}},
      {"?filter=shared", {"Shared one", "Shared two"}},
      {"?filter=other", {"Quarterly Plan", "apple", "Apple", "banana", "Shared one", "Shared two"}},
      {"?q=%20%20PLAN%20", {"Quarterly Plan", "banana"}},
      {"?sort=name", {"apple", "Apple", "banana", "Quarterly Plan", "Shared one", "Shared two"}},
      {"?sort=created", {"banana", "apple", "Apple", "Quarterly Plan", "Shared one", "Shared two"}},
      {"?sort=Name", {"Quarterly Plan", "apple", "Apple", "banana", "Shared one", "Shared two"}},
      {"?filter=mine&sort=name&q=a", {"apple", "Apple", "banana", "Quarterly Plan"}},
  };
  for (const auto& c : cases) {
    auto r = host.call("GET", std::string("/api/pages") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(titles(r.body["pages"]), c.titles) << c.query;
    // Unseen pages shared with me, whatever the list's filters.
    EXPECT_EQ(r.body["inbox"], 1) << c.query;
    EXPECT_EQ(r.body["signedIn"], true) << c.query;
  }
}

TEST_F(PageListsHost, InboxListsThePagesSharedWithMeNewestSharedFirst) {
  auto r = host.call("GET", "/api/pages/inbox");
  // Unlike the count in the list's answer, the inbox itself also holds pages already seen, so two
  // are expected here.
  ASSERT_EQ(r.status, 200) << r.body;
  // Shared two sorts by its update (7), Shared one by its share (5).
  EXPECT_EQ(titles(r.body["pages"]), (std::vector<std::string>{"Shared two", "Shared one"}));
  EXPECT_EQ(r.body["pages"][0]["access"], "view");
}

TEST_F(PageListsHost, DetailsOfAPageAndOfOnesHeldElsewhere) {
  auto mine = host.call("GET", "/api/pages/" + page_id(1));
  ASSERT_EQ(mine.status, 200) << mine.body;
  std::vector<std::string> keys;
  for (auto it = mine.body.begin(); it != mine.body.end(); ++it) keys.push_back(it.key());
  // Checks the order of the keys and that no other key is present.
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "versions", "drafts", "comments"}));
  EXPECT_EQ(mine.body["page"]["title"], "Quarterly Plan");

  // Both rows are in the store, yet they answer with the same text as the unknown id below, so the
  // answer does not reveal that they exist.
  for (int other : {8, 9}) {
    auto r = host.call("GET", "/api/pages/" + page_id(other));
    EXPECT_EQ(r.status, 404) << other;
    EXPECT_EQ(r.body, Json({{"error", "not_found"}, {"message", "This page isn't on this device."}})) << other;
  }
  auto missing = host.call("GET", "/api/pages/" + page_id(99));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["message"], "This page isn't on this device.");
}

TEST(PageInboxHost, HoldsAtMostFiftyPages) {
  test::PagesHost host;
  host.sign_in("u-me");
  host.seed([](PageStore& store) {
    // All have the same update time, so the share time decides: 1000 for i = 0 up to 1054 for i =
    // 54. The fifty newest are 54 down to 5, and 0 to 4 fall off the end.
    for (int i = 0; i < 55; ++i) {
      Page p = test_page(page_id(100 + i), "Shared " + std::to_string(i), 10, "u-ann");
      p.access = "edit";
      p.shared_at = 1000 + i;
      p.holder = "";
      ASSERT_TRUE(put_page(store, p));
    }
  });
  host.start();
  auto r = host.call("GET", "/api/pages/inbox");
  ASSERT_EQ(r.status, 200) << r.body;
  // Must stop the test on a wrong size, as the last check reads index 49.
  ASSERT_EQ(r.body["pages"].size(), 50u);
  EXPECT_EQ(r.body["pages"][0]["title"], "Shared 54");
  EXPECT_EQ(r.body["pages"][49]["title"], "Shared 5");
}

}  // namespace
}  // namespace ax
