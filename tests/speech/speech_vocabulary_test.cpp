// The person's vocabulary as the speech routes change it on this computer,
// and what every speech request carries: the owner key, the space and the
// audio text.
#include <gtest/gtest.h>

#include "main/speech_family.hpp"
#include "speech/speech_recordings.hpp"
#include "speech/speech_vocabulary.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;

TEST(SpeechWordList, WordsAreCleanedAndRefusedWithTheirSentences) {
  // Runs of spaces shrink to one and the ends are trimmed, so the first entry becomes "New York".
  // The second is the same word in another case and goes, the first spelling staying. The empty
  // text and the number are skipped without refusing the list.
  auto kept = clean_word_list(Json::array({"  New   York ", "new york", "", 5, "Kafka"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"New York", "Kafka"}));
  // Something other than a list counts as an empty list, not as an error.
  EXPECT_EQ(clean_word_list(Json("not a list")).value(), std::vector<std::string>{});

  // Each of these emoji is one code point but two UTF-16 units, so 31 of them are 62 units. They
  // are refused below although 31 is well under 60: length is not counted in code points.
  std::string astral;
  for (int i = 0; i < 31; ++i) astral += "\U0001F600";
  struct Case {
    Json words;
    std::string code, text;
  };
  // The full-width comma (U+FF0C) is refused like the plain one, and a tab gets the same sentence.
  // The literal is split before "b" because b is a hex digit and would be read as part of the
  // escape. A word of 61 characters is quoted by its first 20 and an ellipsis.
  std::vector<Case> refused = {
      {Json::array({"a,b"}), "bad_word", "Put one word or phrase per line, without commas."},
      {Json::array({"a\xef\xbc\x8c" "b"}), "bad_word", "Put one word or phrase per line, without commas."},
      {Json::array({"tab\there"}), "bad_word", "Put one word or phrase per line, without commas."},
      {Json::array({std::string(61, 'x')}), "word_too_long",
       "Keep each word under 61 characters: \"" + std::string(20, 'x') + "\xe2\x80\xa6\" is longer."},
      {Json::array({astral}), "word_too_long", ""},
  };
  for (const Case& c : refused) {
    auto out = clean_word_list(c.words);
    ASSERT_FALSE(out) << dump_compact(c.words);
    EXPECT_EQ(out.error().code(), c.code);
    // A row with an empty text checks only the code.
    if (!c.text.empty()) {
      EXPECT_EQ(out.error().text(), c.text);
    }
  }
  // Exactly 60 characters still pass.
  EXPECT_TRUE(clean_word_list(Json::array({std::string(60, 'x')})));

  Json many = Json::array();
  // The words w0 to w199 all differ, so none merge and the list holds exactly 200. One more
  // refuses the whole list; it is not cut to fit.
  for (int i = 0; i < 200; ++i) many.push_back("w" + std::to_string(i));
  EXPECT_TRUE(clean_word_list(many));
  many.push_back("one more");
  auto over = clean_word_list(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Keep at most 200 words.");
}

TEST(SpeechLocalVocabulary, TheViewForgettingAndMyWords) {
  TempDir dir;
  auto file = dir / "speech-vocabulary.json";
  // A file that does not exist reads as an empty vocabulary.
  EXPECT_EQ(dump_compact(local_vocabulary_view(file).body),
            R"({"team":null,"mine":[],"pairs":[],"canEdit":false,"where":"local"})");
  // Forgetting with no file writes nothing.
  EXPECT_EQ(change_local_vocabulary(file, "forget", Json::object()).status, 200);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The pair with time 20 is stored second, so finding it first in the view shows the order comes
  // from the times, not from the file.
  speech::LocalFile local{{}, {{"aaaaaaaaaaaa", "teh", "the", 2, 10}, {"bbbbbbbbbbbb", "cube", "kube", 1, 20}}};
  ASSERT_TRUE(speech::save_vocabulary(file, local));
  Answer view = local_vocabulary_view(file);
  EXPECT_EQ(view.body["pairs"][0]["id"], "bbbbbbbbbbbb");  // newest first

  Answer words = change_local_vocabulary(file, "my-words", Json{{"words", {"Kafka", " kafka "}}});
  EXPECT_EQ(words.body["mine"], Json::array({"Kafka"}));
  // A refused list changes nothing: the file still holds Kafka from the change before.
  Answer bad = change_local_vocabulary(file, "my-words", Json{{"words", {"a,b"}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(speech::load_vocabulary(file).words, std::vector<std::string>{"Kafka"});

  // An id no pair has is no error; both pairs stay and the view is answered as usual.
  Answer unknown = change_local_vocabulary(file, "forget", Json{{"pair", "cccccccccccc"}});
  EXPECT_EQ(unknown.body["pairs"].size(), 2u);
  Answer one = change_local_vocabulary(file, "forget", Json{{"pair", "aaaaaaaaaaaa"}});
  EXPECT_EQ(one.body["pairs"].size(), 1u);
  // A pair id that is not a string forgets every pair, unlike an unknown string, which forgets
  // none. The words are left alone.
  Answer all = change_local_vocabulary(file, "forget", Json{{"pair", 5}});
  EXPECT_EQ(all.body["pairs"], Json::array());
  EXPECT_EQ(speech::load_vocabulary(file).words, std::vector<std::string>{"Kafka"});

  // Both changes need a team, which the local file has not, so they are refused whatever the body
  // holds.
  for (std::string_view change : {"promote", "team-words"}) {
    Answer refused = change_local_vocabulary(file, change, Json::object());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(dump_compact(refused.body),
              R"({"error":"signed_out","message":"Sign in to Ambrodyn to share words with a team."})");
  }
}

TEST(SpeechRequest, TheOwnerKeyAndTheAudioText) {
  struct Case {
    HeaderList headers;
    Json body;
    std::string key;
  };
  // The device header comes before the screen. Characters outside the allowed set are dropped, so
  // "phone 7/x" gives phone7x, and a tab goes the same way. A non-ASCII byte or the control byte 1
  // rules out the whole header, and the screen serves. A header with nothing left still gives
  // "device:", while such a screen becomes "here". A screen is cut at 80 characters.
  std::vector<Case> cases = {
      {{{"x-pelorcast-device", "phone 7/x"}}, Json{{"screen", "w"}}, "device:phone7x"},
      {{{"x-pelorcast-device", "phone \xc3\xa9"}}, Json{{"screen", "w"}}, "window:w"},
      {{{"x-pelorcast-device", "tab\tok"}}, Json::object(), "device:tabok"},
      {{{"x-pelorcast-device", "bad\x01"}}, Json{{"screen", "win-1:a_b"}}, "window:win-1:a_b"},
      {{{"x-pelorcast-device", "!!"}}, Json::object(), "device:"},
      {{}, Json{{"screen", "!!"}}, "window:here"},
      {{}, Json{{"screen", 5}}, "window:here"},
      {{}, Json{{"screen", std::string(100, 'a')}}, "window:" + std::string(80, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_owner_key(c.headers, c.body), c.key) << dump_compact(c.body);

  struct Audio {
    std::string text;
    std::optional<std::vector<std::int16_t>> samples;
  };
  // "AQD//w==" is the bytes 01 00 FF FF, read as little-endian 16-bit samples: 1 and -1. The
  // URL-safe alphabet, missing padding and surrounding white space are accepted; one foreign
  // character refuses the whole text. Empty text is no samples, which differs from a refusal.
  std::vector<Audio> audio = {
      {"AQD//w==", std::vector<std::int16_t>{1, -1}},
      {" AQD//w== \n", std::vector<std::int16_t>{1, -1}},
      {"AQD__w", std::vector<std::int16_t>{1, -1}},
      {"AQD__w==", std::vector<std::int16_t>{1, -1}},
      {"AQD/", std::vector<std::int16_t>{1}},  // an odd last byte is dropped
      {"", std::vector<std::int16_t>{}},
      {"AQD/*", std::nullopt},
  };
  for (const Audio& a : audio) EXPECT_EQ(decode_pcm_text(a.text), a.samples) << a.text;
  // Audio that is not a string counts as empty, not as undecodable.
  EXPECT_EQ(request_samples(Json{{"pcm", 5}}), std::vector<std::int16_t>{});
}

TEST(SpeechRequest, TheSpace) {
  struct Case {
    Json body;
    QueryMap query;
    std::string space;
  };
  const std::string longest(64, 'a');
  // A name that does not fit is replaced by "personal", never refused or trimmed: 64 characters
  // are kept, 65 are not cut to 64. An empty string in the body is still a string, so it too keeps
  // the query's space from being used.
  std::vector<Case> cases = {
      {Json::object(), {}, "personal"},
      {Json{{"space", "Team_a-1"}}, {}, "Team_a-1"},
      {Json{{"space", longest}}, {}, longest},
      {Json{{"space", longest + "a"}}, {}, "personal"},
      {Json{{"space", "a b"}}, {}, "personal"},
      {Json{{"space", ""}}, {{"space", "team-a"}}, "personal"},
      {Json{{"space", "a/b"}}, {}, "personal"},
      {Json{{"space", "team-\xc3\xa9"}}, {}, "personal"},
      // The body's space wins over the query's, even when it is then
      // replaced; a body space that is not a string leaves the query's.
      {Json{{"space", "a b"}}, {{"space", "team-a"}}, "personal"},
      {Json{{"space", 5}}, {{"space", "team-a"}}, "team-a"},
      {Json(), {{"space", "team-a"}}, "team-a"},
      {Json::array(), {{"space", "personal"}}, "personal"},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_request_space(c.body, c.query), c.space) << dump_compact(c.body);
}

}  // namespace
}  // namespace ax
