#include "files/file_search.hpp"

#include <gtest/gtest.h>

#include "files/folder_watch.hpp"
#include "files/git.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

FileIndex index_of(std::vector<std::string> paths) {
  FileIndex i;
  for (auto& p : paths) add_index_entry(i, p, false);
  return i;
}

TEST(FuzzyMatch, ScoresAndHitsOfTheWorkedExamples) {
  auto needle = make_needle("main");
  auto m = fuzzy_match(make_index_entry("src/main.rs", false), needle);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->score, 257);
  EXPECT_EQ(m->hits, (std::vector<std::size_t>{4, 5, 6, 7}));
  auto d = fuzzy_match(make_index_entry("src/domain/x.rs", false), needle);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->score, 122);
  EXPECT_EQ(d->hits, (std::vector<std::size_t>{6, 7, 8, 9}));
  auto fb = fuzzy_match(make_index_entry("src/FooBar.ts", false), make_needle("fb"));
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->hits, (std::vector<std::size_t>{4, 7}));
  auto us = fuzzy_match(make_index_entry("foo_bar", false), make_needle("fb"));
  ASSERT_TRUE(us);
  EXPECT_EQ(us->hits, (std::vector<std::size_t>{0, 4}));
  EXPECT_FALSE(fuzzy_match(make_index_entry("abc", false), make_needle("abcd")));
  EXPECT_EQ(make_needle(" ma\u3000in "), make_needle("MAIN"));
}

TEST(SearchIndex, OrderOfResults) {
  auto idx = index_of({"src/domain/x.rs", "src/main.rs", "b/ab", "a/ab"});
  auto hits = search_index(idx, make_needle("main"), 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(idx.entries[hits[0].entry].path, "src/main.rs");
  auto ties = search_index(idx, make_needle("ab"), 10);
  ASSERT_EQ(ties.size(), 2u);
  EXPECT_EQ(idx.entries[ties[0].entry].path, "a/ab");  // same score and length: byte order
  FileIndex mixed;
  for (auto [p, d] : std::vector<std::pair<std::string, bool>>{{"z/y.txt", false}, {"Zed", false}, {"z", true}, {"apple", false}})
    add_index_entry(mixed, p, d);
  std::vector<std::string> order;
  for (auto& h : search_index(mixed, make_needle("  "), 10)) order.push_back(mixed.entries[h.entry].path);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "apple", "Zed", "z/y.txt"}));
}

// The bits of each entry's characters let a search pass over entries that
// cannot match: it finds every match, with the same scores and places, as
// the search of the same entries one by one (an index without the bits),
// for letters, digits and marks that share bits, characters past ASCII
// and needles longer than 64 characters.
TEST(SearchIndex, TheCharacterBitsPassOverNoMatch) {
  const std::string long_name = std::string(70, 'x') + "/tail_" + std::string(10, 'y');
  std::vector<std::pair<std::string, bool>> paths = {
      {"src/module_3/parser_4.rs", false}, {"tests/module_13/parser_14.cpp", false}, {"tests", true},
      {"a-b_c.d/e~f%g", false}, {"Straße/Ünïcödé_Datei.txt", false}, {"ΣΊΣΥΦΟΣ/κείμενο.md", false},
      {"x0p2r4t/s3q5u7", false}, {"$!?,;:@/[]{}", false}, {long_name, false}, {"main.rs", false}};
  FileIndex with_bits, one_by_one;
  for (const auto& [p, dir] : paths) {
    add_index_entry(with_bits, p, dir);
    one_by_one.entries.push_back(make_index_entry(p, dir));
  }
  ASSERT_EQ(with_bits.chars.size(), with_bits.entries.size());
  ASSERT_TRUE(one_by_one.chars.empty());
  const std::vector<std::string> needles = {
      "parser_4", "p4", "0224", "s3", "tests/", "-_.~%", "straße", "ÜNÏ", "σίσυφος", "κμ", "$?;@[}", "03579",
      std::string(70, 'x') + "tail", std::string(70, 'x') + "z", "main", "zz"};
  for (const std::string& q : needles) {
    const auto needle = make_needle(q);
    const auto got = search_index(with_bits, needle, 50), want = search_index(one_by_one, needle, 50);
    ASSERT_EQ(got.size(), want.size()) << q;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].entry, want[i].entry) << q;
      EXPECT_EQ(got[i].hits, want[i].hits) << q;
    }
  }
  // A needle of more than 64 characters still matches where it is there.
  auto long_match = search_index(with_bits, make_needle(std::string(70, 'x') + "tail"), 50);
  ASSERT_EQ(long_match.size(), 1u);
  EXPECT_EQ(with_bits.entries[long_match[0].entry].path, long_name);
  EXPECT_EQ(long_match[0].hits.size(), 74u);
}

TEST(SearchLimit, DefaultsAndClamps) {
  struct Case {
    const char* text;
    std::size_t limit;
  } cases[] = {{"0", 1}, {"1000", 200}, {"abc", 50}, {"-3", 50}, {"+7", 7}, {"", 50}, {"99999999999999999999999", 50}};
  for (const auto& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(search_limit(&t), c.limit) << c.text;
  }
  EXPECT_EQ(search_limit(nullptr), 50u);
}

TEST(SearchFiles, GitIndexIgnoredFilesAndRebuildAfterAChange) {
  Folder f;
  f.init_repo();
  f.write(".gitignore", "build/\n");
  f.write("src/main.rs", "fn main() {}");
  f.write("src/domain/x.rs", "");
  f.write("deleted.rs", "");
  f.write("build/main.o", "");
  f.commit_all();
  std::filesystem::remove(f / "deleted.rs");
  forget_repo_cache();

  auto a = search_files(f.path(), "main", 50, false);
  EXPECT_EQ(a.body["results"][0].dump(), R"({"path":"src/main.rs","dir":false,"hits":[4,5,6,7]})");
  EXPECT_EQ(a.body["results"].size(), 3u);  // src/main.rs, src/domain, src/domain/x.rs; nothing under build/
  EXPECT_EQ(a.body["indexed"], 5u);         // src, src/domain, .gitignore, x.rs, main.rs
  EXPECT_FALSE(a.body.contains("truncated"));
  auto with_ignored = search_files(f.path(), "main.o", 50, true);
  EXPECT_EQ(with_ignored.body["results"][0]["path"], "build/main.o");

  // Without a watcher the cached index is reused; once the folder's watcher
  // counts a change, the next search rebuilds.
  watch_folders(f.path(), {"", "src"});
  auto built = file_indexes_built();
  search_files(f.path(), "main", 50, false);
  EXPECT_EQ(file_indexes_built(), built + 1);  // the counter moved from 0 when the watcher was made
  search_files(f.path(), "main", 50, false);
  EXPECT_EQ(file_indexes_built(), built + 1);
  auto seq = current_change_counter(f.path());
  f.write("src/fresh_main.rs", "");
  for (int i = 0; i < 200 && current_change_counter(f.path()) == seq; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(current_change_counter(f.path()), seq);
  auto after = search_files(f.path(), "freshmain", 50, false);
  EXPECT_EQ(file_indexes_built(), built + 2);
  EXPECT_EQ(after.body["results"][0]["path"], "src/fresh_main.rs");
}

TEST(SearchFiles, TruncatedNearFiftyThousand) {
  Folder f;
  for (int d = 0; d < 51; ++d) {
    auto dir = f / ("d" + std::to_string(d));
    std::filesystem::create_directory(dir);
    for (int i = 0; i < 1000; ++i) std::fclose(std::fopen((dir / std::to_string(i)).c_str(), "w"));
  }
  auto a = search_files(f.path(), "", 1000, false);
  EXPECT_EQ(a.body["truncated"], true);
  EXPECT_EQ(a.body["indexed"], 50'000u);
  EXPECT_EQ(a.body["results"].size(), 1000u);  // the caller's limit, clamped by the route
  EXPECT_EQ(a.body["results"][0]["dir"], true);
  EXPECT_EQ(a.body["results"][0]["hits"], Json::array());
}

}  // namespace
}  // namespace ax::files
