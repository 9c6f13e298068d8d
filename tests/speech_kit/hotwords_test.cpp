/*
 * Checks how user words become the hotword text: words are cleaned, cut into the model's subword
 * pieces and joined, with spaces between pieces and "/" between entries. Small hand-made token and
 * score tables make each expected split easy to work out. Later tests call the word cleaner, the
 * two ways of segmenting (by best score, or by merging when there are no scores) and the score
 * list reader directly.
 */
#include "speech_kit/hotwords.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace ax::speech {
namespace {

// The i-th character from U+4E00 on, so different numbers give different one-character tokens.
std::string ideograph(int i) {
  std::string out;
  append_utf8(out, static_cast<char32_t>(0x4E00 + i));
  return out;
}

// A scored vocabulary: single letters are expensive, the whole words cheap.
struct Tables {
  TokenTable tokens;
  ScoreTable scores;
  Tables() {
    for (char c = 'a'; c <= 'z'; ++c) scores[std::string(1, c)] = -8;
    for (char c = 'A'; c <= 'Z'; ++c) scores[std::string(1, c)] = -8;
    for (const char* piece : {"\u2581", "-", "'"}) scores[piece] = -8;
    // One whole piece beats its letters by far: "big" costs -1 as a piece, but -32 as the word
    // mark and three letters at -8 each.
    for (const char* piece : {"\u2581big", "\u2581deal", "\u2581well", "known", "\u2581ok", "\u2581abc", "\u2581def",
                              "\u2581don't"})
      scores[piece] = -1;
    std::uint32_t id = 0;
    for (const auto& [piece, score] : scores) tokens[piece] = id++;
    for (const char* ideo : {"你", "好", "北", "京"}) tokens[ideo] = id++;
    // Ideographs get a token but no score. The range ends at U+5057, so 你 (U+4F60) and 京 (U+4EAC)
    // are given a second, later id; these tests need only that the ids exist.
    for (int i = 0; i < 600; ++i) tokens[ideograph(i)] = id++;
  }
  std::string build(std::vector<std::string> words) const { return build_hotwords(words, tokens, scores); }
};

TEST(Hotwords, OneWordEach) {
  Tables t;
  const std::pair<std::string, std::string> cases[] = {
      {"a big deal", "\u2581big \u2581deal"},    // the single letter goes first
      {"-well-known-", "\u2581well - known"},    // outer hyphens go, the inner one stays
      {"don't", "\u2581don't"},
      {"你", ""},                                // one ideograph is too short
      {"C++", ""},                               // cleans to a single letter
      {"x", ""},
      {"你好", "你 好"},
      {"ok北京", "\u2581ok 北 京"},              // the letters' run, then each ideograph
      {"abc123def", "\u2581abc \u2581def"},      // digits split the word
      {"naïve", ""},                             // ï is in neither table
      {"   ", ""},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(t.build({word}), want) << word;
}

TEST(Hotwords, DuplicatesUnknownWordsAndOrder) {
  Tables t;
  // "big, deal!" cleans to the same pieces as "big deal", so the entry appears once, at its first
  // place. The word that cannot be encoded leaves no empty entry between the slashes.
  EXPECT_EQ(t.build({"big deal", "naïve", "big, deal!", "你好", "big deal"}), "\u2581big \u2581deal/你 好");
}

TEST(Hotwords, TokenCapAndLineCap) {
  Tables t;
  std::string twenty_four, twenty_five;
  for (int i = 0; i < 24; ++i) twenty_four += ideograph(i);
  twenty_five = twenty_four + ideograph(24);
  std::string line = t.build({twenty_four});
  // 24 tokens have 23 spaces between them. With 25 the entry is dropped whole, not shortened.
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 23);
  EXPECT_EQ(t.build({twenty_five}), "");

  std::vector<std::string> words;
  // 250 different pairs, using characters 0 to 499 of the 600 in the table. The first 200 are
  // kept, hence 199 slashes, and the last pair is 398 and 399.
  for (int i = 0; i < 250; ++i) words.push_back(ideograph(2 * i) + ideograph(2 * i + 1));
  std::string text = t.build(words);
  EXPECT_EQ(std::count(text.begin(), text.end(), '/'), 199);
  EXPECT_TRUE(text.starts_with(ideograph(0) + " " + ideograph(1) + "/"));
  EXPECT_TRUE(text.ends_with("/" + ideograph(398) + " " + ideograph(399)));
}

TEST(HotwordWords, StripsAndDrops) {
  // Lone letters go, and so do words made only of hyphens and apostrophes. A single ideograph
  // passes here, though build_hotwords then leaves it out.
  EXPECT_EQ(hotword_words(" a big  -deal'  ' -- 你 x- "), (std::vector<std::string>{"big", "deal", "你"}));
}

TEST(EncodeSubwords, ScoredSegmentationKeepsTheEarlierLastPieceOnTies) {
  TokenTable tokens;
  // Two splits of "ab" tie at -4: the mark with "ab" (-1 - 3) and the marked "a" with "b" (-2 -
  // 2). The first wins because its last piece starts earlier. The whole word at -3.5 then beats
  // both.
  ScoreTable scores{{"\u2581", -1}, {"a", -5}, {"\u2581a", -2}, {"b", -2}, {"ab", -3}};
  EXPECT_EQ(encode_subwords("ab", tokens, scores), (std::vector<std::string>{"\u2581", "ab"}));
  scores["\u2581ab"] = -3.5;
  EXPECT_EQ(encode_subwords("ab", tokens, scores), (std::vector<std::string>{"\u2581ab"}));
  EXPECT_EQ(encode_subwords("abz", tokens, scores), std::nullopt);
}

TEST(EncodeSubwords, MergesBySmallestTokenIdWithoutScores) {
  // Merging starts from single characters. "bc" (7) goes first, then the marked "a" (8), and then
  // both join as id 20. Without that last token the result stays at two pieces.
  TokenTable tokens{{"\u2581", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"ab", 9}, {"bc", 7}, {"\u2581a", 8}, {"\u2581abc", 20}};
  EXPECT_EQ(encode_subwords("abc", tokens, {}), (std::vector<std::string>{"\u2581abc"}));
  tokens.erase("\u2581abc");
  EXPECT_EQ(encode_subwords("abc", tokens, {}), (std::vector<std::string>{"\u2581a", "bc"}));
  // Equal ids: the leftmost pair merges first.
  TokenTable ties{{"\u2581", 1}, {"a", 2}, {"\u2581a", 5}, {"aa", 5}};
  EXPECT_EQ(encode_subwords("aa", ties, {}), (std::vector<std::string>{"\u2581a", "a"}));
  EXPECT_EQ(encode_subwords("aq", tokens, {}), std::nullopt);
}

TEST(SubwordScores, OnlyTheModelsPiecesWithAReadableScoreAreKept) {
  TokenTable tokens{{"\u2581the", 1}, {",", 2}, {"s", 3}, {"\u2581big", 4}};
  // The first line ends in CRLF and is still read. Dropped are the repeated piece (its first score
  // stays), "q", which is no token, the line with a space for the tab, the score "low" and the
  // line without a piece.
  const std::string list =
      ",\t-3.07931\r\ns\t-3.26671\n\u2581the\t-3.41086\n\u2581the\t-1\nq\t-2\n\u2581big -4\n\u2581big\tlow\n\t-5\n";
  EXPECT_EQ(build_subword_scores(list, tokens),
            (ScoreTable{{",", -3.07931f}, {"s", -3.26671f}, {"\u2581the", -3.41086f}}));
  EXPECT_TRUE(build_subword_scores("", tokens).empty());
}

}  // namespace
}  // namespace ax::speech
