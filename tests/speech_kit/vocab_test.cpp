/*
 * Runs the vocabulary calls against real files in temporary folders, comparing saved bytes, file
 * modes and folder contents, and then tests the functions that need no file. The file tests share
 * one path through the code: a vocabulary is saved or changed at a path, then read back as raw
 * text and through the loader. Reading treats a missing or invalid file as an empty vocabulary,
 * and only a save touches what is on disk. The later tests cover the ranking and deduplication of
 * terms, the order of pairs, ids and the wording of errors.
 */
#include "speech_kit/vocab.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

namespace fs = std::filesystem;
using ax::test::file_mode;
using ax::test::read_text;
using ax::test::TempDir;
using ax::test::write_text;

// Gives 0 when stat fails. Two different non-zero results for one path mean that the file there
// was replaced, not rewritten in place.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Matches on the prefix alone, because the rest of the name is chosen at save time. The directory
// iterator promises no order, so callers should use only the count, or the entry when there is
// exactly one.
std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("speech-vocabulary.json.invalid-")) out.push_back(entry.path());
  return out;
}

TEST(VocabularyFile, WrittenByteExactWithMode0600) {
  TempDir dir;
  fs::path path = dir / "data" / "speech-vocabulary.json";  // folder made on save
  // Pair members are given in the order id, heard, meant, count, last_at. The quotes in the first
  // pair must come out escaped and the Chinese word as plain UTF-8, while a last_at of 0 is still
  // written out.
  LocalFile file{{"Kubernetes", "北京"},
                 {{"a1b2c3d4e5f6", "cube", "Kube \"k8s\"", 3, 1767139200000},
                  {"00ab00ab00ab", "x", "y", 1, 0}}};
  ASSERT_TRUE(save_vocabulary(path, file));
  // The layout is part of the contract: two spaces per level, a fixed key order and no newline
  // after the closing brace.
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"words\": [\n"
            "    \"Kubernetes\",\n"
            "    \"北京\"\n"
            "  ],\n"
            "  \"pairs\": [\n"
            "    {\n"
            "      \"id\": \"a1b2c3d4e5f6\",\n"
            "      \"heard\": \"cube\",\n"
            "      \"meant\": \"Kube \\\"k8s\\\"\",\n"
            "      \"count\": 3,\n"
            "      \"lastAt\": 1767139200000\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"00ab00ab00ab\",\n"
            "      \"heard\": \"x\",\n"
            "      \"meant\": \"y\",\n"
            "      \"count\": 1,\n"
            "      \"lastAt\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(load_vocabulary(path), file);

  // An empty vocabulary: both keys with empty arrays.
  fs::path empty = dir / "empty.json";
  // Loading a path that does not exist yields an empty vocabulary, not an error, so the result can
  // be saved straight away.
  ASSERT_TRUE(save_vocabulary(empty, load_vocabulary(dir / "missing.json")));
  EXPECT_EQ(read_text(empty), "{\n  \"words\": [],\n  \"pairs\": []\n}");
}

TEST(VocabularyFile, ReadingIsLenientAboutLayoutAndStrictAboutPairs) {
  // The keys stand in the reverse of the order a save writes, so every case built on this text
  // also shows that they are found by name.
  const std::string pair = R"({"lastAt": 5, "count": 2, "meant": "b", "heard": "a", "id": "0123456789ab"})";
  struct Case {
    std::string name, text;
    bool valid;
  };
  // One bad pair or word makes the whole text invalid, while absent or unknown top-level keys do
  // not. The count must fit 32 bits: 4294967295 is accepted, and 4294967296 is refused where a
  // plain narrowing would have turned it into 0.
  const Case cases[] = {
      {"only pairs", R"({"pairs": []})", true},
      {"extra key", R"({"words": ["w"], "theme": 1, "pairs": [)" + pair + "]}", true},
      {"any key order", R"({"pairs": [)" + pair + R"(], "words": []})", true},
      {"no keys", "{}", true},
      {"pair without lastAt", R"({"pairs": [{"id": "x", "heard": "a", "meant": "b", "count": 1}]})", false},
      {"negative lastAt", R"({"pairs": [{"id": "x", "heard": "a", "meant": "b", "count": 1, "lastAt": -1}]})",
       false},
      {"count above 32 bits",
       R"({"pairs": [{"id": "x", "heard": "a", "meant": "b", "count": 4294967296, "lastAt": 1}]})", false},
      {"largest count", R"({"pairs": [{"id": "x", "heard": "a", "meant": "b", "count": 4294967295, "lastAt": 1}]})",
       true},
      {"word not a string", R"({"words": [1]})", false},
      {"not json", "words: x", false},
      {"array", "[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vocabulary(c.text).has_value(), c.valid) << c.name;
  auto read = parse_vocabulary(R"({"pairs": [)" + pair + "]}");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->words.empty());
  EXPECT_EQ(read->pairs, (std::vector<Pair>{{"0123456789ab", "a", "b", 2, 5}}));
}

TEST(VocabularyFile, ExtraKeyGoneAfterTheNextSave) {
  TempDir dir;
  fs::path path = dir / "speech-vocabulary.json";
  write_text(path, R"({"words": ["w"], "theme": 1})");
  // The callback edits the vocabulary as loaded, and the result is written out whole. LocalFile
  // has no place for "theme", so the rewrite drops that key.
  ASSERT_TRUE(change_vocabulary(path, [](LocalFile& f) {
    f.words.push_back("v");
    return true;
  }));
  EXPECT_EQ(read_text(path), "{\n  \"words\": [\n    \"w\",\n    \"v\"\n  ],\n  \"pairs\": []\n}");
  EXPECT_TRUE(set_aside(dir.path()).empty());
}

TEST(VocabularyFile, InvalidFileIsMovedAsideBeforeTheFirstSave) {
  TempDir dir;
  fs::path path = dir / "speech-vocabulary.json";
  // The pair has only an id, which makes the file invalid as a whole: even the readable word
  // "mine" is not loaded.
  const std::string broken = R"({"words": ["mine"], "pairs": [{"id": "x"}]})";
  write_text(path, broken);
  EXPECT_EQ(load_vocabulary(path), LocalFile{});
  EXPECT_EQ(read_text(path), broken);  // reading changes nothing

  // The save must keep the unreadable content under another name before it puts the new file in
  // place, or the user's words would be lost.
  ASSERT_TRUE(save_vocabulary(path, LocalFile{{"new"}, {}}));
  auto aside = set_aside(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
  EXPECT_EQ(load_vocabulary(path).words, std::vector<std::string>{"new"});

  // The next save replaces a valid file and sets nothing more aside.
  ASSERT_TRUE(save_vocabulary(path, LocalFile{{"newer"}, {}}));
  EXPECT_EQ(set_aside(dir.path()).size(), 1u);
}

// Older files at 0644 (the vocabulary itself and a temporary file an
// earlier save left) lend their mode to nothing: the saved file is a new
// one at 0600 whatever the umask, the old temporary file is not taken over,
// and the save leaves no temporary file of its own.
TEST(VocabularyFile, TemporaryFileModeDoesNotCarryOver) {
  TempDir dir;
  fs::path path = dir / "speech-vocabulary.json";
  write_text(dir / "speech-vocabulary.tmp", "old");
  fs::permissions(dir / "speech-vocabulary.tmp", fs::perms(0644));
  write_text(path, "{}");
  fs::permissions(path, fs::perms(0644));
  // Read before the save, while the path still names the old file.
  const ino_t old_inode = inode_of(path);
  // With a umask of 0 nothing is masked off, so a result of 0600 can only come from the mode the
  // save itself sets. The umask belongs to the whole process and has to be put back.
  const mode_t old_umask = ::umask(0);
  // The result is kept and asserted only after the umask is restored, because a failing ASSERT
  // leaves the test at once and would let the 0 leak into later tests.
  auto saved = save_vocabulary(path, LocalFile{{"kept"}, {}});
  ::umask(old_umask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_NE(inode_of(path), old_inode);  // a new file, not the old one written in place
  EXPECT_EQ(load_vocabulary(path).words, std::vector<std::string>{"kept"});
  EXPECT_EQ(read_text(dir / "speech-vocabulary.tmp"), "old");
  EXPECT_EQ(file_mode(dir / "speech-vocabulary.tmp"), 0644u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Sorted because directory order is unspecified. The full list then rules out both a leftover
  // temporary file and a set-aside copy, since "{}" is a valid vocabulary.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"speech-vocabulary.json", "speech-vocabulary.tmp"}));
}

TEST(VocabularyFile, SaveWhereTheFolderIsAFileFails) {
  TempDir dir;
  write_text(dir / "blocker", "a file where the folder should be");
  // The parent of the path is a regular file, so the folder cannot be created, and the failure has
  // to reach the caller through the return value.
  auto saved = save_vocabulary(dir / "blocker" / "speech-vocabulary.json", LocalFile{});
  EXPECT_FALSE(saved);
}

TEST(VocabularyFile, OverlappingChangesAreNotLost) {
  TempDir dir;
  fs::path path = dir / "speech-vocabulary.json";
  std::vector<std::thread> threads;
  // Each thread makes ten read-change-write rounds on the same path, starting with no file at all.
  // The words are distinct, for example 300 to 309 from thread 3, so a round that overwrote
  // another's result would leave fewer than 80. The index t is captured by value because the loop
  // goes on changing it while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(change_vocabulary(path, [&](LocalFile& f) {
          f.words.push_back(std::to_string(t * 100 + i));
          return true;
        }));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_vocabulary(path).words.size(), 80u);
}

TEST(VocabularyTerms, WordsDedupedIgnoringCaseAndPairsByStrength) {
  // Team words win over the user's own, so "alpha" is dropped, and the first spelling wins within
  // one list, so "Beta" stays and "beta" goes. The Greek word ends in the final form of sigma, yet
  // has to match the capital one.
  std::vector<std::string> team{"Alpha", "ΣΟΦΟΣ"}, mine{"alpha", "Beta", "σοφος", "beta"};
  Terms t = vocabulary_terms(team, mine, {});
  EXPECT_EQ(t.team, (std::vector<std::string>{"Alpha", "ΣΟΦΟΣ"}));
  EXPECT_EQ(t.mine, std::vector<std::string>{"Beta"});

  std::vector<Pair> pairs;
  // Sixty pairs of equal count with times 1000 to 1059; the edits below lift a few of them out of
  // that order.
  for (int i = 0; i < 60; ++i)
    pairs.push_back(Pair{"id", "h" + std::to_string(i), "m", 1, static_cast<std::uint64_t>(1000 + i)});
  pairs[10].count = 2;
  pairs[10].last_at = 5;
  pairs[20].count = 2;
  pairs[20].last_at = 7;
  pairs[30].count = 3;
  pairs[30].last_at = 1;
  pairs[40].last_at = 2000;  // ties with 41 on count and time: stored order
  pairs[41].last_at = 2000;
  Terms strong = vocabulary_terms({}, {}, pairs);
  // Only the 50 strongest of the 60 pairs are kept.
  ASSERT_EQ(strong.pairs.size(), 50u);
  EXPECT_EQ(strong.pairs[0].heard, "h30");  // count 3 beats any recency
  EXPECT_EQ(strong.pairs[1].heard, "h20");  // count 2, newer
  EXPECT_EQ(strong.pairs[2].heard, "h10");
  EXPECT_EQ(strong.pairs[3].heard, "h40");
  EXPECT_EQ(strong.pairs[4].heard, "h41");
  // With the five raised pairs placed, the rest follow by time alone, and h59 with 1059 is the
  // newest of them.
  EXPECT_EQ(strong.pairs[5].heard, "h59");
}

TEST(VocabularyPairs, SortByRecencyIsStable) {
  // Newest first puts b and d (9) ahead of a and c (5), and each tied couple keeps its stored
  // order, which gives "bdac".
  std::vector<Pair> pairs{{"a", "", "", 1, 5}, {"b", "", "", 1, 9}, {"c", "", "", 1, 5}, {"d", "", "", 1, 9}};
  sort_pairs_by_recency(pairs);
  std::string order;
  for (const auto& p : pairs) order += p.id;
  EXPECT_EQ(order, "bdac");
}

TEST(VocabularyIds, HexTextAndNewIds) {
  // A zero byte must still give two digits, and letters come out in lower case.
  const std::uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(hex_text(bytes), "00ab");
  std::string id = new_pair_id();
  // Twelve hex digits stand for six bytes.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, new_pair_id());
}

TEST(WordsError, CodesAndTexts) {
  EXPECT_EQ(WordsError::bad_word().code(), "bad_word");
  EXPECT_EQ(WordsError::bad_word().text(), "Put one word or phrase per line, without commas.");
  // 20 characters, counted as scalars: the ideographs and the emoji are one each.
  auto long_word = WordsError::word_too_long("超長的單詞😀abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(long_word.code(), "word_too_long");
  // Five ideographs, the emoji and the fourteen letters a to n make the 20 characters, and an
  // ellipsis marks the cut. The word here has only 32 characters, so the function builds the
  // message without checking the length itself.
  EXPECT_EQ(long_word.text(), "Keep each word under 61 characters: \"超長的單詞😀abcdefghijklmn\u2026\" is longer.");
  EXPECT_EQ(WordsError::too_many_words().code(), "too_many_words");
  EXPECT_EQ(WordsError::too_many_words().text(), "Keep at most 200 words.");
}

}  // namespace
}  // namespace ax::speech
