/*
 * Checks how newly learnt heard/meant pairs are merged into the vocabulary file, and how loosely
 * typed JSON fields become text. Where earlier pairs matter, a test saves a start file in a
 * temporary folder, merges and loads the file again, so it is the stored result that is judged.
 * The merge also returns a word, "local" or "dropped", that tells whether the result could be
 * kept.
 */
#include "speech/speech_learn.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using speech::HeardMeant;
using speech::LocalFile;
using speech::Pair;

TEST(SpeechLearn, MergeReversesUpdatesConfirmsAndAdds) {
  TempDir dir;
  auto path = dir / "speech-vocabulary.json";
  LocalFile start;
  start.words = {"kubectl"};
  start.pairs = {Pair{"aaaaaaaaaaaa", "century", "Sentry", 3, 100}, Pair{"bbbbbbbbbbbb", "play right", "Playwright", 2, 90},
                 Pair{"cccccccccccc", "e to e", "e2e", 1, 80}};
  ASSERT_TRUE(speech::save_vocabulary(path, start));

  // "Sentry" heard for "CENTURY" undoes the stored "century" for "Sentry", so that pair goes and
  // is not added the other way round. The matches ignore case.
  std::vector<HeardMeant> learnt{{"Sentry", "CENTURY"},          // reverses the first: removed
                                 {"Play Right", "playwright"},   // same heard, same meant: confirmed
                                 {"e to e", "E2E tests"},        // same heard, another meant: replaced
                                 {"cube control", "kubectl"}};   // new
  EXPECT_EQ(merge_learnt_pairs(path, learnt), "local");
  LocalFile after = speech::load_vocabulary(path);
  EXPECT_EQ(after.words, start.words);
  ASSERT_EQ(after.pairs.size(), 3u);
  auto find = [&](std::string heard) {
    for (const Pair& p : after.pairs)
      if (p.heard == heard) return p;
    // An empty pair means not found, which is why the check for the removed pair looks for an
    // empty id.
    return Pair{};
  };
  EXPECT_EQ(find("century").id, "");
  // Confirming adds one, 2 + 1 = 3, and keeps the stored spelling "Playwright" over the learnt
  // "playwright".
  EXPECT_EQ(find("play right").count, 3u);
  EXPECT_EQ(find("play right").meant, "Playwright");
  EXPECT_EQ(find("e to e").meant, "E2E tests");
  EXPECT_EQ(find("e to e").count, 1u);
  Pair added = find("cube control");
  EXPECT_EQ(added.meant, "kubectl");
  EXPECT_EQ(added.id.size(), 12u);
  // The pairs touched by one merge share a single time, later than any in the start file.
  EXPECT_EQ(added.last_at, find("play right").last_at);
  EXPECT_GT(added.last_at, 100u);

  // With nothing learnt the merge still answers "local" but creates no file.
  EXPECT_EQ(merge_learnt_pairs(dir / "never-written.json", {}), "local");
  EXPECT_FALSE(std::filesystem::exists(dir / "never-written.json"));
}

TEST(SpeechLearn, MergeKeepsTheNewestTwoHundredPairs) {
  TempDir dir;
  auto path = dir / "speech-vocabulary.json";
  LocalFile start;
  // old0 is the newest at 1000 and old199 the oldest at 801.
  for (int i = 0; i < 200; ++i)
    start.pairs.push_back(Pair{speech::new_pair_id(), "old" + std::to_string(i), "meant", 1, 1000u - static_cast<unsigned>(i)});
  ASSERT_TRUE(speech::save_vocabulary(path, start));
  // Two new pairs make 202 and old5 is only updated, so old198 and old199 fall off and old197 ends
  // the list.
  std::vector<HeardMeant> learnt{{"new1", "a"}, {"new2", "b"}, {"old5", "c"}};
  EXPECT_EQ(merge_learnt_pairs(path, learnt), "local");
  LocalFile after = speech::load_vocabulary(path);
  ASSERT_EQ(after.pairs.size(), 200u);
  // The touched ones first, in their order; then the rest newest first,
  // the two oldest dropped.
  EXPECT_EQ(after.pairs[0].heard, "old5");
  EXPECT_EQ(after.pairs[1].heard, "new1");
  EXPECT_EQ(after.pairs[2].heard, "new2");
  EXPECT_EQ(after.pairs[3].heard, "old0");
  EXPECT_EQ(after.pairs.back().heard, "old197");
}

TEST(SpeechLearn, MergeThatCannotWriteIsDropped) {
  TempDir dir;
  // A plain file in the folder's place makes the write fail whatever rights the test runs with.
  write_text(dir / "not-a-folder", "x");  // where the file's folder would be
  std::vector<HeardMeant> learnt{{"cube control", "kubectl"}};
  EXPECT_EQ(merge_learnt_pairs(dir / "not-a-folder" / "speech-vocabulary.json", learnt), "dropped");
}

TEST(SpeechLearn, FieldsAsText) {
  // Strings keep their spaces, numbers and booleans become their JSON text, and an object, null or
  // missing field gives an empty text.
  Json body = Json::parse(R"({"s":" a ","n":12,"f":1.5,"b":true,"o":{"x":1},"z":null})");
  EXPECT_EQ(json_field_to_text(json_member(body, "s")), " a ");
  EXPECT_EQ(json_field_to_text(json_member(body, "n")), "12");
  EXPECT_EQ(json_field_to_text(json_member(body, "f")), "1.5");
  EXPECT_EQ(json_field_to_text(json_member(body, "b")), "true");
  EXPECT_EQ(json_field_to_text(json_member(body, "o")), "");
  EXPECT_EQ(json_field_to_text(json_member(body, "z")), "");
  EXPECT_EQ(json_field_to_text(json_member(body, "missing")), "");
}

}  // namespace
}  // namespace ax
