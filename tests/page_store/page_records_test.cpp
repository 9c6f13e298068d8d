/*
 * Runs the page record functions against a real database in a temporary folder and checks what
 * reads back, what the columns hold and which page ids were announced. The fixture opens the store
 * and subscribes before a test body starts, so announcements queue up from the first write and
 * announced() empties the queue between steps. Versions and drafts name their texts by hash, and
 * the fixture keeps hash and text together so that a record can be stored along with both. Raw SQL
 * goes through the store's own lock, to look beneath the record functions or to plant rows and
 * faults they would not write themselves.
 */
#include "page_store/page_records.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/time_text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// Folds the three possible results into one word, so a single comparison covers them: true is
// "inserted", false is "existed", and an error gives its code.
std::string outcome(const Result<bool>& r) { return r ? (*r ? "inserted" : "existed") : r.error().code; }

class PageRecords : public ::testing::Test {
 protected:
  // Every page announced since the last call.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    // Takes only what is already waiting and never blocks. Tests also call this for its side
    // effect alone, to throw away the announcements of their setup.
    while (auto item = changes_.try_recv()) {
      if (item->value) out.push_back(*item->value);
    }
    return out;
  }

  // Gives the first column of the first row. SQL NULL reads as "<null>", which keeps it apart from
  // the JSON text "null" that some columns hold. A value column_text does not yield is read as an
  // integer.
  std::string sql_text(std::string_view sql) {
    auto c = store_->lock_db();
    Statement s = c.db.prepare(sql);
    if (s.step() != Statement::Step::row) return "<no row>";
    if (s.column_is_null(0)) return "<null>";
    return s.column_text(0).value_or(std::to_string(s.column_i64(0).value_or(-1)));
  }

  void exec(std::string_view sql) {
    auto c = store_->lock_db();
    ASSERT_TRUE(c.db.exec(sql));
  }

  static Page page(std::string id, std::int64_t updated = 100) {
    Page p;
    p.id = std::move(id);
    p.owner = "u1";
    p.slug = "plan";
    p.title = "Plan";
    p.created_at = 50;
    p.updated_at = updated;
    p.holder = "u1";
    return p;
  }

  // Not static, because the texts are kept in the fixture while their hashes go into the record.
  // The size is a fixed 10 and not the length of the source: "# five" has 6 characters and still
  // reads back with size 10.
  PageVersion version(std::string page, std::int64_t n, std::int64_t at, std::string source, std::string html) {
    PageVersion v;
    v.page = std::move(page);
    v.n = n;
    v.at = at;
    v.size = 10;
    v.format = "md";
    v.source = remember(source);
    v.html = remember(html);
    return v;
  }

  // The sha of a text, kept so a record that names it can be stored with it.
  std::string remember(const std::string& text) {
    std::string sha = page_blob_sha(text);
    texts_[sha] = text;
    return sha;
  }
  // Works only for records whose hashes came from remember(): operator[] gives an empty text for a
  // hash it does not know.
  PageTexts texts_of(const auto& record) { return {texts_[record.source], texts_[record.html]}; }
  Result<bool> insert(const PageVersion& v) { return insert_page_version(*store_, v, texts_of(v)); }

  std::map<std::string, std::string> texts_;

  test::TempDir dir_;
  std::shared_ptr<PageStore> store_;
  // This initializer uses `dir_` and sets `store_`, so it must stay below both. An ASSERT cannot
  // be used in a lambda that returns a value, so a failed open throws, and the test framework
  // reports that as a failed test.
  BroadcastReceiver<std::string> changes_ = [this] {
    auto s = open_pages_store(dir_.path());
    if (!s) throw std::runtime_error(s.error().message);
    store_ = *s;
    return store_->subscribe();
  }();
};

TEST_F(PageRecords, PageRoundTripAndJsonColumns) {
  Page p = page("p1");
  p.owner_name = "Ada";
  p.space = PageSpace{"team-1", "Research", "research"};
  p.session_id = "s1";
  p.shared = Json::parse(R"([{"user":"u2","role":"view"}])");
  p.presence = Json::parse(R"({"u2":1})");
  p.shared_at = 7;
  p.at_relay = true;
  ASSERT_TRUE(put_page(*store_, p));
  EXPECT_EQ(get_page(*store_, "p1"), p);
  // The comparison is on the stored text, so key order and the lack of spaces count too.
  EXPECT_EQ(sql_text("SELECT space FROM pages"), R"({"id":"team-1","name":"Research","slug":"research"})");

  Page q = page("p2");  // null shared and presence, no space
  ASSERT_TRUE(put_page(*store_, q));
  EXPECT_EQ(sql_text("SELECT shared FROM pages WHERE id = 'p2'"), "<null>");
  EXPECT_EQ(sql_text("SELECT space FROM pages WHERE id = 'p2'"), "<null>");
  EXPECT_EQ(get_page(*store_, "p2"), q);
  // A put announces its page id, in the order of the writes.
  EXPECT_EQ(announced(), (std::vector<std::string>{"p1", "p2"}));

  Page r = page("p3");
  // Non-ASCII letters are stored as they are, not as escapes, and quotes survive the JSON. The
  // empty slug stays empty; only a missing one is replaced by the id, as the next test shows.
  r.space = PageSpace{"t-ü", "Équipe \"A\"", ""};
  ASSERT_TRUE(put_page(*store_, r));
  EXPECT_EQ(sql_text("SELECT space FROM pages WHERE id = 'p3'"), R"({"id":"t-ü","name":"Équipe \"A\"","slug":""})");
  EXPECT_EQ(get_page(*store_, "p3"), r);
}

TEST_F(PageRecords, StoredSpacesThatMeanPersonal) {
  // An id that is missing, empty or "personal" reads as no space, and so do broken JSON and an
  // array. With a usable id the gaps are filled: a missing or non-string name becomes "Team" and a
  // missing slug becomes the id, so {"id":"t9"} reads as t9, Team, t9. Extra keys and key order
  // make no difference.
  struct Case {
    const char* space;
    std::optional<PageSpace> read;
  } cases[] = {
      {R"({"id":"personal","name":"x","slug":"y"})", std::nullopt},
      {R"({"id":"","name":"x"})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"id":"t9"})", PageSpace{"t9", "Team", "t9"}},
      {R"({"id":"t9","name":3,"slug":"s"})", PageSpace{"t9", "Team", "s"}},
      {R"({"slug":"s","later":[1],"name":"N","id":"t9"})", PageSpace{"t9", "N", "s"}},
      {R"(["t9","N","s"])", std::nullopt},
  };
  ASSERT_TRUE(put_page(*store_, page("p1")));
  for (const auto& c : cases) {
    auto conn = store_->lock_db();
    Statement s = conn.db.prepare("UPDATE pages SET space = ? WHERE id = 'p1'");
    s.bind_text(1, c.space);
    ASSERT_TRUE(s.run());
    // Lets go of the lock by hand, because `conn` lives to the end of the loop body and get_page
    // works on the same store.
    conn.lock.unlock();
    EXPECT_EQ(get_page(*store_, "p1")->space, c.read) << c.space;
  }
  // A given name wins. Without one, the id "personal" gives "Personal" and another id gives the
  // general wording.
  EXPECT_EQ(space_name_for_people(std::nullopt, "personal"), "Personal");
  EXPECT_EQ(space_name_for_people(std::nullopt, "t9"), "this team");
  EXPECT_EQ(space_name_for_people("Research", "t9"), "Research");
}

TEST_F(PageRecords, LiveDeletedAndSessionPages) {
  // Lists run from the newest `updated_at` down: 300, 200, 100 gives a, b, c. `gone` has the
  // newest time, 400, so it would come first if deleted pages were listed.
  Page a = page("a", 300), b = page("b", 200), gone = page("gone", 400);
  b.session_id = "s1";
  gone.deleted = true;
  for (const Page& p : {a, b, gone}) ASSERT_TRUE(put_page(*store_, p));
  ASSERT_TRUE(put_page(*store_, page("c", 100)));
  // c belongs to session s1 only through this link, while b does through its own `session_id`. The
  // session list joins both, and the link of `gone` does not bring a deleted page back.
  ASSERT_TRUE(upsert_page_link(*store_, "c", "s1", 2));
  ASSERT_TRUE(upsert_page_link(*store_, "gone", "s1", std::nullopt));

  EXPECT_FALSE(get_live_page(*store_, "gone"));
  // Deletion by flag keeps the row, so plain get_page still finds it.
  EXPECT_TRUE(get_page(*store_, "gone"));
  std::vector<std::string> ids;
  for (const auto& p : list_pages(*store_)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  ids.clear();
  for (const auto& p : list_session_pages(*store_, "s1")) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
}

TEST_F(PageRecords, UnreadableRowsAreSkipped) {
  ASSERT_TRUE(put_page(*store_, page("good")));
  // SQLite stores the text 'many' in `latest` as it stands, and the row then cannot be read as a
  // page. It must drop out by itself, without taking the good page or the whole list with it.
  exec("INSERT INTO pages (id, slug, title, created_at, updated_at, latest) VALUES ('bad', 's', 't', 1, 2, 'many')");
  ASSERT_EQ(list_pages(*store_).size(), 1u);
  EXPECT_FALSE(get_page(*store_, "bad"));
}

TEST_F(PageRecords, VersionsRaiseLatestOnlyWhenInserted) {
  ASSERT_TRUE(put_page(*store_, page("p", 100)));
  announced();
  PageVersion v5 = version("p", 5, 500, "# five", "<h1>five</h1>");
  v5.author = nullptr;
  v5.ds = Json::parse(R"({"id":"pelorcast"})");
  EXPECT_EQ(outcome(insert(v5)), "inserted");
  EXPECT_EQ(announced(), std::vector<std::string>{"p"});
  // A null author is stored as the JSON text "null"; SQL NULL would read as "<null>" here.
  EXPECT_EQ(sql_text("SELECT author FROM versions"), "null");
  EXPECT_EQ(get_page_version(*store_, "p", 5), v5);

  // An existing (page, n): no row changes, latest stays, nothing announced.
  PageVersion again = v5;
  again.title = "changed";
  again.at = 900;
  EXPECT_EQ(outcome(insert(again)), "existed");
  EXPECT_TRUE(announced().empty());
  // The title is still the empty one version() left, so the second insert did not overwrite the
  // row.
  EXPECT_EQ(get_page_version(*store_, "p", 5)->title, "");

  // An older version arriving later leaves the highest number and newest time.
  EXPECT_EQ(outcome(insert(version("p", 3, 700, "# three", "<h1>three</h1>"))), "inserted");
  // The two values are raised separately. Version 5 came at 500 and version 3 at 700, so `latest`
  // stays at 5 while `updated_at` moves on to 700.
  auto p = get_page(*store_, "p");
  EXPECT_EQ(p->latest, 5);
  EXPECT_EQ(p->updated_at, 700);
  std::vector<std::int64_t> ns;
  for (const auto& v : list_page_versions(*store_, "p")) ns.push_back(v.n);
  EXPECT_EQ(ns, (std::vector<std::int64_t>{5, 3}));
}

TEST_F(PageRecords, FailedWritesAreReported) {
  ASSERT_TRUE(put_page(*store_, page("p")));
  announced();
  // Takes away the table for the texts, so both kinds of record fail while their own tables are
  // still there.
  exec("DROP TABLE blobs;");
  auto inserted = insert(version("p", 1, 1, "s", "h"));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().code, "store_write");
  EXPECT_FALSE(get_page_version(*store_, "p", 1));  // no row without its texts
  PageDraft d;
  d.id = "d1";
  d.page = "p";
  auto drafted = put_page_draft(*store_, d, {"s", "h"});
  ASSERT_FALSE(drafted);
  EXPECT_EQ(drafted.error().code, "store_write");
  EXPECT_FALSE(get_page_draft(*store_, "d1"));
  exec("DROP TABLE versions;");
  PageVersion v;
  v.page = "p";
  v.n = 1;
  inserted = insert_page_version(*store_, v, {});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().code, "store_write");
  // Subscribers hear nothing of a write that was not kept.
  EXPECT_TRUE(announced().empty());
}

TEST_F(PageRecords, AVersionGoesInOnlyWithItsRaiseOfLatest) {
  ASSERT_TRUE(put_page(*store_, page("p")));
  // The trigger refuses updates of `pages`, so the raise of `latest` fails although the version
  // row could go in. The two must be undone together, or the page would have version 1 while
  // `latest` says 0. The page is put before the trigger exists.
  exec("CREATE TRIGGER no_raise BEFORE UPDATE ON pages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  announced();
  auto r = insert(version("p", 1, 1, "s", "h"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "store_write");
  EXPECT_FALSE(get_page_version(*store_, "p", 1));
  EXPECT_EQ(get_page(*store_, "p")->latest, 0);
  EXPECT_TRUE(announced().empty());
}

TEST_F(PageRecords, BlobsAreStoredOnceAndCleanedUp) {
  ASSERT_TRUE(put_page(*store_, page("p")));
  const std::string one = page_blob_sha("same text");
  EXPECT_EQ(one.size(), 64u);
  EXPECT_TRUE(is_lower_hex(one));
  PageDraft same;
  same.id = "same";
  same.page = "p";
  // Source and HTML are the same text here, so they share one hash and one row.
  ASSERT_TRUE(put_page_draft(*store_, same, {"same text", "same text"}));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM blobs"), "1");
  EXPECT_EQ(sql_text("SELECT source FROM drafts WHERE id = 'same'"), one);
  EXPECT_EQ(get_page_blob(*store_, one), "same text");
  PageDraft bad = same;
  bad.id = "bad";
  // The byte ff is not valid UTF-8 and is stored as the replacement character EF BF BD, but the
  // hash stays that of the original bytes. The literal is split because "\xffb" would be read as
  // one long escape.
  ASSERT_TRUE(put_page_draft(*store_, bad, {std::string_view("a\xff" "b", 3), "x"}));
  EXPECT_EQ(get_page_blob(*store_, page_blob_sha(std::string("a\xff" "b", 3))), "a\xEF\xBF\xBD" "b");

  ASSERT_TRUE(insert(version("p", 1, 1, "src-v", "html-v")));
  PageDraft d;
  d.id = "d1";
  d.page = "p";
  d.base = 1;
  d.format = "md";
  d.state = "conflict";
  d.source = remember("src-d");
  d.html = remember("html-d");
  d.conflict = nullptr;
  ASSERT_TRUE(put_page_draft(*store_, d, texts_of(d)));
  // The two null fields differ in the table: `conflict` becomes SQL NULL, `author` the JSON text
  // "null".
  EXPECT_EQ(sql_text("SELECT conflict FROM drafts WHERE id = 'd1'"), "<null>");
  EXPECT_EQ(sql_text("SELECT author FROM drafts WHERE id = 'd1'"), "null");
  EXPECT_EQ(get_page_draft(*store_, "d1"), d);
  delete_page_draft(*store_, "same");
  delete_page_draft(*store_, "bad");
  announced();

  // An unknown draft announces nothing, but the clean-up still runs.
  delete_page_draft(*store_, "nope");
  EXPECT_TRUE(announced().empty());
  // Left are src-v, html-v, src-d and html-d. Deleting d1 takes the last two, which leaves the
  // version's pair.
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM blobs"), "4");  // the texts of the deleted drafts went
  delete_page_draft(*store_, "d1");
  EXPECT_EQ(announced(), std::vector<std::string>{"p"});
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM blobs"), "2");
  // version() serves only to work out the hash of "src-v"; this record is not stored.
  EXPECT_TRUE(get_page_blob(*store_, version("p", 9, 1, "src-v", "html-v").source));
}

// Texts and the row that names them go in under one hold of the lock, so a
// clean-up running beside the writers never takes a text a version or
// draft is about to name.
TEST_F(PageRecords, CleanUpBesideWritersKeepsEveryNamedText) {
  ASSERT_TRUE(put_page(*store_, page("p")));
  std::atomic<bool> done = false;
  // Deleting an unknown draft changes no draft but still sweeps unnamed texts, so this loop is a
  // constant clean-up.
  std::thread sweeper([&] {
    while (!done) delete_page_draft(*store_, "x");
  });
  for (int n = 1; n <= 150; ++n) {
    // The number makes the texts differ from round to round, so new ones are stored each time and
    // not found already there.
    const std::string source = "# version " + std::to_string(n), html = "<h1>" + std::to_string(n) + "</h1>";
    ASSERT_TRUE(insert_page_version(*store_, version("p", n, n, source, html), {source, html}));
    PageDraft d;
    d.id = "d" + std::to_string(n);
    d.page = "p";
    ASSERT_TRUE(put_page_draft(*store_, d, {"draft " + source, "draft " + html}));
  }
  // Must come before the join, as the sweeper loops until it sees the flag.
  done = true;
  sweeper.join();
  for (const auto& v : list_page_versions(*store_, "p")) {
    EXPECT_TRUE(get_page_blob(*store_, v.source)) << v.n;
    EXPECT_TRUE(get_page_blob(*store_, v.html)) << v.n;
  }
  for (const auto& d : list_page_drafts(*store_, "p")) {
    EXPECT_TRUE(get_page_blob(*store_, d.source)) << d.id;
    EXPECT_TRUE(get_page_blob(*store_, d.html)) << d.id;
  }
}

TEST_F(PageRecords, DeletingAPageLeavesKvAndRequests) {
  ASSERT_TRUE(put_page(*store_, page("p")));
  ASSERT_TRUE(insert(version("p", 1, 1, "s", "h")));
  ASSERT_TRUE(upsert_page_link(*store_, "p", "s1", 1));
  EXPECT_TRUE(insert_page_key(*store_, "p", 1, Bytes(32, 7), false));
  PageComment m;
  m.id = "c1";
  m.page = "p";
  m.body = "hi";
  ASSERT_TRUE(put_page_comment(*store_, m));
  // The key ends in the page's id, yet the entry is not counted as part of the page.
  ASSERT_TRUE(put_page_kv(*store_, "ds.setting.p", "{}"));
  remember_page_request(*store_, "req-1");
  announced();

  delete_page_row(*store_, "p");
  EXPECT_EQ(announced(), std::vector<std::string>{"p"});
  // `blobs` is in the list because the page's texts have no row naming them once its version is
  // gone.
  for (const char* table : {"pages", "versions", "drafts", "links", "keys", "comments", "blobs"}) {
    EXPECT_EQ(sql_text(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(get_page_kv(*store_, "ds.setting.p"), "{}");
  EXPECT_TRUE(is_page_request_seen(*store_, "req-1"));
}

TEST_F(PageRecords, LinksKeysRequestsAndKv) {
  // No page "p" was put in this test; a link does not need its page to exist.
  ASSERT_TRUE(upsert_page_link(*store_, "p", "s1", 3));
  ASSERT_TRUE(upsert_page_link(*store_, "p", "s1", std::nullopt));  // keeps base 3
  set_page_link_editing_at(*store_, "p", "s1", true);
  auto links = list_page_links(*store_);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].base, 3);
  EXPECT_TRUE(links[0].editing_at);
  set_page_link_editing_at(*store_, "p", "s1", false);
  EXPECT_FALSE(list_page_links(*store_)[0].editing_at);
  // Four link calls leave only two announcements.
  EXPECT_EQ(announced(), (std::vector<std::string>{"p", "p"}));

  EXPECT_TRUE(insert_page_key(*store_, "p", 1, Bytes(32, 1), false));
  // A second key for the same page and generation is refused with false, and the first key stays.
  EXPECT_FALSE(insert_page_key(*store_, "p", 1, Bytes(32, 2), true));
  EXPECT_EQ(get_page_key_by_gen(*store_, "p", 1), Bytes(32, 1));

  const std::int64_t first = now_ms() - 1000;
  {
    auto c = store_->lock_db();
    // 2592000000 ms is 30 days (30 * 24 * 3600 * 1000). `first` lies one second back, so "old" is
    // one second past the limit and "kept" well within it.
    Statement s = c.db.prepare("INSERT INTO reqs (req, at) VALUES ('old', ?1 - 2592000000), ('kept', ?1)");
    s.bind_i64(1, first);
    ASSERT_TRUE(s.run());
  }
  EXPECT_TRUE(is_page_request_seen(*store_, "old"));  // seen does not look at the time
  // Remembering a request also clears the expired ones: "old" was still seen before this call and
  // is gone after it.
  remember_page_request(*store_, "kept");
  EXPECT_EQ(sql_text("SELECT at FROM reqs WHERE req = 'kept'"), std::to_string(first));  // first time stays
  EXPECT_FALSE(is_page_request_seen(*store_, "old"));  // older than 30 days: expired
  remember_page_request(*store_, "new");
  EXPECT_TRUE(is_page_request_seen(*store_, "new"));

  // In a LIKE pattern `%` and `_` are wildcards, but a prefix must match them as plain characters.
  // Otherwise "ds.team_" would also find ds.teamX, and "ds.team%" would find every key that starts
  // with ds.team.
  for (const char* k : {"ds.team.a", "ds.team_b", "ds.teamX", "ds.team%", "ds.team%c", "dsXteam.z"}) {
    ASSERT_TRUE(put_page_kv(*store_, k, "v"));
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : list_page_kv_by_prefix(*store_, "ds.team%")) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ds.team%", "ds.team%c"}));
  keys.clear();
  for (const auto& [k, v] : list_page_kv_by_prefix(*store_, "ds.team_")) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"ds.team_b"});
  EXPECT_TRUE(announced().empty());
}

TEST_F(PageRecords, CommentsInTimeThenWritingOrder) {
  // c3 and c2 share the time 20 and c3 is written first, so it is listed first; sorting ties by id
  // would put c2 ahead.
  for (auto [id, at] : {std::pair{"c3", 20}, {"c1", 10}, {"c2", 20}}) {
    PageComment m;
    m.id = id;
    m.page = "p";
    m.n = 1;
    m.at = at;
    m.body = id;
    // `id` is a plain char pointer, so it is wrapped to compare the text and not the address.
    if (std::string_view(id) == "c1") m.anchor = Json::parse(R"({"text":"x"})");
    ASSERT_TRUE(put_page_comment(*store_, m));
  }
  std::vector<std::string> ids;
  for (const auto& m : list_page_comments(*store_, "p")) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c3", "c2"}));
  EXPECT_EQ(sql_text("SELECT anchor FROM comments WHERE id = 'c2'"), "null");
  EXPECT_EQ(get_page_comment(*store_, "c1")->anchor, Json::parse(R"({"text":"x"})"));
  EXPECT_EQ(announced(), (std::vector<std::string>{"p", "p", "p"}));
}

}  // namespace
}  // namespace ax
