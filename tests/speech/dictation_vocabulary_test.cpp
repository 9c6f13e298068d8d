// The dictation's words: the readers of the team service's prompt answer,
// the cache (freshness, its bound, forgetting a space) and the view and
// failure answers of the team service's vocabulary.
#include "speech/dictation_vocabulary.hpp"

#include <gtest/gtest.h>

#include "speech/speech_vocabulary.hpp"
#include "speech/team_vocabulary.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_text;

TEST(DictationWords, ThePromptAnswerIsReadLeniently) {
  // A word may be a plain string or an object with a string "word"; 5, 7 and the object with just
  // a name are skipped, and a "myWords" that is no list counts as empty. Repeats such as "oslo"
  // stay at this stage and are removed by vocabulary_terms.
  Json answer = Json::parse(R"({
    "teamWords": ["Oslo", {"word": "oslo"}, {"word": 5}, 7, {"name": "x"}, {"word": "Kafka"}],
    "myWords": "not a list",
    "pairs": [3, {"heard": "cube control", "meant": "kubectl"}, {"heard": "teh", "meant": "the"}, {"heard": 1, "meant": "x"}]
  })");
  PromptWords words = prompt_words_from_json(answer);
  EXPECT_EQ(words.team, (std::vector<std::string>{"Oslo", "oslo", "Kafka"}));
  EXPECT_TRUE(words.mine.empty());
  ASSERT_EQ(words.pairs.size(), 2u);
  // The id and count fit the place in the full list of four, the skipped 3 included: index 1 gives
  // p1 and 4 - 1 = 3, index 2 gives p2 and 4 - 2 = 2. The earlier pair so has the higher count.
  EXPECT_EQ(words.pairs[0], (speech::Pair{"p1", "cube control", "kubectl", 3, 0}));
  EXPECT_EQ(words.pairs[1], (speech::Pair{"p2", "teh", "the", 2, 0}));
  // The terms keep the first spelling of a repeated word and the site's
  // order of the pairs.
  speech::Terms terms = speech::vocabulary_terms(words.team, words.mine, words.pairs);
  EXPECT_EQ(terms.team, (std::vector<std::string>{"Oslo", "Kafka"}));
  ASSERT_EQ(terms.pairs.size(), 2u);
  EXPECT_EQ(terms.pairs[0].heard, "cube control");

  // An answer that is not an object gives empty words and no exception.
  EXPECT_EQ(prompt_words_from_json(Json::array({1, 2})), PromptWords{});
  EXPECT_EQ(prompt_words_from_json(Json("text")), PromptWords{});
}

TEST(DictationWords, TheCacheKeyNamesTheSignInBySixteenHexDigitsAndTheSpace) {
  std::string key = dictation_cache_key("acct-1", "team-a");
  // Sixteen hex digits, one NUL as separator and the six characters of "team-a".
  ASSERT_EQ(key.size(), 16u + 1 + 6);
  // The length 7 is needed: without it the string would end at the leading NUL and be empty.
  EXPECT_EQ(key.substr(16), std::string("\0team-a", 7));
  // The sign-in must not be readable in the key; the next check shows that it still tells two
  // sign-ins apart.
  EXPECT_EQ(key.find("acct"), std::string::npos);
  EXPECT_NE(key, dictation_cache_key("acct-2", "team-a"));
}

// A clock that stands still until a test adds to now, so limits can be met to the millisecond
// without sleeping.
struct Clock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
  // The function reads now through this, so the Clock must outlive the cache; the tests declare it
  // first.
  DictationCache::Clock read() {
    return [this] { return now; };
  }
};

// Puts a single word in the second of the three lists, enough to tell one entry from another.
PromptWords words_of(std::string word) { return PromptWords{{}, {std::move(word)}, {}}; }

TEST(DictationWords, AnEntryIsFreshForLessThanThreeHundredSecondsAndStaysAsTheFallback) {
  Clock clock;
  DictationCache cache(DictationCache::kFreshFor, DictationCache::kCapacity, clock.read());
  cache.store("k", words_of("one"));
  // The limit is exclusive: at 299,999 ms the entry is fresh, and one millisecond later, at
  // exactly 300,000, it is not.
  clock.now += 299'999ms;
  EXPECT_EQ(cache.fresh("k"), words_of("one"));
  clock.now += 1ms;
  EXPECT_EQ(cache.fresh("k"), std::nullopt);
  // any ignores the age, which is what leaves old words usable when new ones cannot be fetched.
  EXPECT_EQ(cache.any("k"), words_of("one"));
  // Storing under the same key starts the freshness anew.
  cache.store("k", words_of("two"));
  EXPECT_EQ(cache.fresh("k"), words_of("two"));
  EXPECT_EQ(cache.any("other"), std::nullopt);
}

TEST(DictationWords, TheSixtyFifthEntryDropsTheLeastRecentlyUsed) {
  Clock clock;
  DictationCache cache(DictationCache::kFreshFor, DictationCache::kCapacity, clock.read());
  auto key = [](int i) { return dictation_cache_key("t", "space" + std::to_string(i)); };
  // Fills the cache exactly to its capacity, with space0 as the oldest entry.
  for (int i = 0; i < 64; ++i) cache.store(key(i), words_of(std::to_string(i)));
  // Using the first makes the second the least recently used.
  EXPECT_TRUE(cache.fresh(key(0)));
  // The 65th entry pushes out space1, not space0, because the fresh call above counted as a use.
  cache.store(key(64), words_of("64"));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.any(key(1)), std::nullopt);
  EXPECT_EQ(cache.any(key(0)), words_of("0"));
  EXPECT_EQ(cache.any(key(64)), words_of("64"));
  // Replacing an entry does not grow the cache.
  cache.store(key(64), words_of("again"));
  EXPECT_EQ(cache.size(), 64u);
}

// Two sign-ins hold "personal" and both entries go, leaving two of four.
TEST(DictationWords, ForgettingASpaceRemovesItsEntriesOfEverySignInOnly) {
  DictationCache cache;
  cache.store(dictation_cache_key("a", "personal"), words_of("1"));
  cache.store(dictation_cache_key("b", "personal"), words_of("2"));
  // Ends in "personal" as well, so a plain suffix match would remove it; the separator before the
  // space has to be part of the match.
  cache.store(dictation_cache_key("a", "xpersonal"), words_of("3"));
  cache.store(dictation_cache_key("a", "team-a"), words_of("4"));
  cache.forget_space("personal");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.any(dictation_cache_key("a", "xpersonal")));
  EXPECT_TRUE(cache.any(dictation_cache_key("a", "team-a")));
}

TEST(TeamVocabulary, TheSiteViewTakesWhatTheSiteGives) {
  // Both sides are JSON text. The view is compared as compact text, so the order of its keys
  // matters too.
  struct Case {
    std::string answer;
    std::string view;
  };
  // The first case reduces "addedBy" to its name, drops one that is a string, and drops the bare
  // "Plain"; the team's maxChars of 40 wins over the outer 60. Without a team the view has null,
  // not an empty list, and the outer 60 is used. Limits that are zero or not whole are left out,
  // and a canEdit that is not a boolean counts as false.
  std::vector<Case> cases = {
      {R"({"team":{"words":[{"word":"Oslo","addedBy":{"name":"Pat"},"addedAt":17},"Plain",{"word":"Kafka","addedBy":"x"}],)"
       R"("version":4,"canEdit":true,"maxWords":300,"maxChars":40},"mine":{"words":["a"],"pairs":[{"id":"x"}],"maxWords":200},"maxChars":60})",
       R"({"team":[{"word":"Oslo","addedBy":"Pat","addedAt":17},{"word":"Kafka"}],"teamVersion":4,"canEdit":true,)"
       R"("mine":["a"],"pairs":[{"id":"x"}],"where":"site","teamMaxWords":300,"myMaxWords":200,"maxChars":40})"},
      {R"({"mine":{"words":["a"]},"maxChars":60})",
       R"({"team":null,"teamVersion":null,"canEdit":false,"mine":["a"],"pairs":[],"where":"site","maxChars":60})"},
      {R"({"team":{"words":"none","canEdit":"yes","maxWords":0,"maxChars":2.5},"mine":[1]})",
       R"({"team":[],"teamVersion":null,"canEdit":false,"mine":[],"pairs":[],"where":"site"})"},
      {R"({"team":{"maxWords":2.5}})",
       R"({"team":[],"teamVersion":null,"canEdit":false,"mine":[],"pairs":[],"where":"site"})"},
      {R"([1,2])", R"({"team":null,"teamVersion":null,"canEdit":false,"mine":[],"pairs":[],"where":"site"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_compact(site_vocabulary_view(Json::parse(c.answer))), c.view) << c.answer;
}

TEST(TeamVocabulary, FailuresOfTheSiteAreWorded) {
  using Kind = TeamCallResult::Kind;
  struct Case {
    Kind kind;
    std::uint16_t site_status;
    std::string site_body;  // empty: did not read
    int status;
    std::string body;
  };
  // A status error keeps the site's status, while an unreachable site becomes 502. The site's
  // error name is passed on in the 403 case; a missing or non-string one becomes "site". The 400
  // case shows the site's own message being used.
  std::vector<Case> cases = {
      {Kind::SignedOut, 401, "", 401, R"({"error":"signed_out","message":"Sign in to Ambrodyn again."})"},
      {Kind::Offline, 0, "", 502, R"({"error":"offline","message":"ambrodyn.com cannot be reached right now."})"},
      {Kind::StatusError, 403, R"({"error":"owners_only"})", 403,
       R"({"error":"owners_only","message":"Only the team's owners and admins change the team's words."})"},
      {Kind::StatusError, 404, "", 404, R"({"error":"site","message":"That team is not one of yours any more."})"},
      {Kind::StatusError, 429, R"({"error":5})", 429,
       R"({"error":"site","message":"Too many changes at once: try again in a minute."})"},
      {Kind::StatusError, 500, "", 500, R"({"error":"site","message":"ambrodyn.com answered 500."})"},
      {Kind::StatusError, 400, R"({"message":"Too long."})", 400, R"({"error":"site","message":"Too long."})"},
  };
  for (const Case& c : cases) {
    TeamCallResult result;
    result.kind = c.kind;
    result.status = c.site_status;
    // Json::parse would throw on empty text, so these cases leave the body and the readable flag
    // as a new result has them.
    if (!c.site_body.empty()) {
      result.body = Json::parse(c.site_body);
      result.readable = true;
    }
    Answer answer = team_service_error_answer(result);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(dump_compact(answer.body), c.body);
  }
}

TEST(TeamVocabulary, ASiteThatCannotBeReachedIsOfflineAndTheDictationHasNoWords) {
  TempDir dir;
  // Holds a word that would show up in the terms if the code fell back to the local file.
  write_text(dir / "speech-vocabulary.json", R"({"words":["local"],"pairs":[]})");
  // The test relies on nothing listening at this port of the local machine, so that each call
  // fails to connect.
  TeamServiceAccess access{"http://127.0.0.1:9", "acct-1"};
  Answer view = test::run_task(vocabulary_view("personal", access, dir / "speech-vocabulary.json"));
  EXPECT_EQ(view.status, 502);
  EXPECT_EQ(view.body["error"], "offline");

  // Nothing fetched before: no words at all, not the local file's.
  DictationCache cache;
  speech::Terms terms =
      test::run_task(load_dictation_vocabulary(access, "personal", dir / "speech-vocabulary.json", cache));
  EXPECT_TRUE(terms.team.empty());
  EXPECT_TRUE(terms.mine.empty());
  // The failed fetch is not stored as an empty answer, which would otherwise pass as fresh words
  // for the next dictation.
  EXPECT_EQ(cache.size(), 0u);

  // A change is tried, answered offline, and still drops the space's words.
  cache.store(dictation_cache_key("acct-1", "personal"), words_of("kept"));
  Answer change = test::run_task(change_vocabulary("my-words", "personal", access, dir / "speech-vocabulary.json",
                                                   Json{{"words", {"x"}}}, cache));
  // Even a change that failed clears the entry, so the next dictation has to ask the site again
  // and does not go on with the kept words.
  EXPECT_EQ(change.status, 502);
  EXPECT_EQ(cache.size(), 0u);
  // A refused request sends nothing and keeps the cache.
  cache.store(dictation_cache_key("acct-1", "personal"), words_of("kept"));
  // "a/b" is turned down as a pair id before any call. Had it been tried, the answer would be the
  // offline one and the entry would be gone, as in the step above.
  Answer refused = test::run_task(change_vocabulary("forget", "personal", access, dir / "speech-vocabulary.json",
                                                    Json{{"pair", "a/b"}}, cache));
  EXPECT_EQ(dump_compact(refused.body), R"({"error":"bad_request","message":"No such pair."})");
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace ax
