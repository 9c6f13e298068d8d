// The speech vocabulary of a signed-in person on the running host: the
// views and changes on the stand-in team service, the words a dictation
// fetches from it and keeps for a while, and learnt pairs sent to it.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "speech_kit/vocab.hpp"
#include "support/fake_team_service.hpp"
#include "support/speech_clips.hpp"
#include "support/speech_host.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "acct-test";

// The learning's answer for twelve words put right: twelve pairs over the
// ten edits it was asked about.
std::string twelve_pairs_reply() {
  Json kept = Json::array();
  for (int i = 1; i <= 12; ++i)
    kept.push_back(Json{{"n", (i - 1) % 10 + 1}, {"heard", "kube" + std::to_string(i)}, {"meant", "kubectl" + std::to_string(i)}});
  return "Kept: " + dump_compact(kept);
}

std::pair<std::string, std::string> twelve_edits() {
  std::string before, after;
  for (int i = 1; i <= 12; ++i) {
    before += "kube" + std::to_string(i) + " and ";
    after += "kubectl" + std::to_string(i) + " and ";
  }
  for (int i = 0; i < 30; ++i) {
    before += "word ";
    after += "word ";
  }
  return {before, after};
}

// A host signed in to the stand-in team service (and with a vocabulary file
// of its own, which a signed-in dictation does not use).
struct TeamHost {
  FakeTeamService site;
  std::optional<RecordingHost> host;

  explicit TeamHost(std::map<std::string, std::string> extra = {}) {
    extra["AMBRODYN_SITE"] = site.url();
    Json plain = Json::array({Json{{"when", "kube1"}, {"reply", twelve_pairs_reply()}},
                              Json{{"when", "<dictation>"}, {"reply", "Heard it twice, then two more seconds."}}});
    host.emplace(plain, extra, [](const fs::path& data) {
      write_text(data / "account.json",
                 dump_compact(Json{{"token", kToken}, {"user", {{"id", "user-1"}, {"name", "Pat"}, {"email", "pat@example.com"}}}}));
      write_text(data / "speech-vocabulary.json", R"({"words":["Local Word"],"pairs":[]})");
    });
    // The test profile serves the team's space too.
    fs::path models = host->dir / "data" / "models.json";
    Json file = Json::parse(read_text(models));
    file["profiles"][0]["spaces"] = Json::array({"personal", "team-a"});
    write_text(models, dump_compact(file));
  }
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body) {
    return host->call(method, path, body);
  }
  std::size_t asked(const std::string& path) { return site.requests(path).size(); }
  // Dictates nothing in the space: the dictation's words are loaded, then
  // the empty recording is refused.
  void dictate_nothing(const std::string& space) {
    auto [status, body] = call("POST", "/api/speech/transcribe", Json{{"pcm", ""}, {"tidy", false}, {"space", space}});
    if (status != 422) throw std::runtime_error("transcribe: " + std::to_string(status) + dump_compact(body));
  }
  // The system prompt of the last tidy-up a dictation in the space asked for.
  std::string tidy_prompt_of_dictation(const std::string& space) {
    auto [status, body] = call("POST", "/api/speech/transcribe", Json{{"pcm", pcm_text(two_sentence_clip())}, {"space", space}});
    if (status != 200) throw std::runtime_error("transcribe: " + std::to_string(status) + dump_compact(body));
    std::string prompt;
    for (const Json& r : host->api->requests())
      if (dump_compact(r["body"]["messages"]).find("<dictation>") != std::string::npos) prompt = dump_compact(r["body"]["system"]);
    return prompt;
  }
};

Json seeded_team() {
  return Json::parse(R"({"words":[{"word":"Oslo","addedBy":{"name":"Kim"},"addedAt":5}],"version":3,"canEdit":true,
                         "maxWords":300,"maxChars":60})");
}

TEST(TeamVocabularyOnTheHost, TheSignedInViewAndChangesGoToTheSite) {
  TeamHost h;
  h.site.seed_dictation(Json{{"space", "team-a"},
                             {"team", seeded_team()},
                             {"mine", Json::parse(R"({"words":["kafka"],"pairs":[{"id":"pair1","heard":"cube control",)"
                                                  R"("meant":"kubectl","count":1,"lastAt":5}],"maxWords":200})")}});
  auto [status, view] = h.call("GET", "/api/speech/vocabulary?space=team-a", Json::object());
  ASSERT_EQ(status, 200) << dump_compact(view);
  EXPECT_EQ(dump_compact(view),
            R"({"team":[{"word":"Oslo","addedBy":"Kim","addedAt":5}],"teamVersion":3,"canEdit":true,"mine":["kafka"],)"
            R"("pairs":[{"id":"pair1","heard":"cube control","meant":"kubectl","count":1,"lastAt":5}],"where":"site",)"
            R"("teamMaxWords":300,"myMaxWords":200,"maxChars":60})");
  auto seen = h.site.requests("/api/dictation/team-a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + kToken);

  // An out-of-date version is refused with the team's words as they are.
  auto [conflict, refused] =
      h.call("PUT", "/api/speech/vocabulary/team-words", Json{{"space", "team-a"}, {"words", {"Bergen"}}, {"version", 2}});
  EXPECT_EQ(conflict, 409);
  EXPECT_EQ(refused["error"], "version_conflict");
  EXPECT_EQ(refused["message"], "Someone else changed the team words: look again, then change them.");
  EXPECT_EQ(refused["team"], seeded_team());
  auto [changed, fresh] =
      h.call("PUT", "/api/speech/vocabulary/team-words", Json{{"space", "team-a"}, {"words", {"Bergen"}}, {"version", 3}});
  ASSERT_EQ(changed, 200) << dump_compact(fresh);
  EXPECT_EQ(fresh["team"][0]["word"], "Bergen");
  EXPECT_EQ(fresh["teamVersion"], 4);

  EXPECT_EQ(h.call("PUT", "/api/speech/vocabulary/my-words", Json{{"space", "team-a"}, {"words", {"a", "b"}}}).second["mine"],
            Json::array({"a", "b"}));

  // Refusals of the request itself send nothing.
  std::size_t before = h.site.requests().size();
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/forget", Json{{"space", "team-a"}, {"pair", "a/b"}}),
            std::make_pair(400, error_json("bad_request", "No such pair.")));
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/forget", Json{{"space", "team-a"}, {"pair", std::string(65, 'a')}}).first, 400);
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/promote", Json{{"space", "team-a"}}),
            std::make_pair(400, error_json("bad_request", "Which word?")));
  EXPECT_EQ(h.site.requests().size(), before);

  // A pair id that is not a string forgets every pair.
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/forget", Json{{"space", "team-a"}, {"pair", 5}}).second["pairs"],
            Json::array());
  EXPECT_EQ(h.site.requests("/api/dictation/team-a/pairs").back()["method"], "DELETE");
  // With both, only the pair id goes.
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/promote", Json{{"space", "team-a"}, {"pairId", "gone"}, {"word", "y"}}),
            std::make_pair(404, error_json("not_found", "No such pair.")));
  EXPECT_EQ(h.site.requests("/api/dictation/team-a/team-words/promote").back()["body"], (Json{{"pairId", "gone"}}));
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/promote", Json{{"space", "team-a"}, {"word", "Tromso"}}).second["team"][1]["word"],
            "Tromso");
}

TEST(TeamVocabularyOnTheHost, TheSitesRefusalsAreAnsweredAndASignedOutAnswerFallsBackToTheFile) {
  TeamHost h;
  struct Case {
    std::string method, path, site_path;
    Json site_answer;
    int status;
    Json body;
  };
  std::vector<Case> cases = {
      {"PUT", "/api/speech/vocabulary/my-words", "/api/dictation/personal/my-words", Json{{"status", 429}}, 429,
       error_json("site", "Too many changes at once: try again in a minute.")},
      {"GET", "/api/speech/vocabulary", "/api/dictation/personal", Json{{"status", 500}, {"text", "<html>"}}, 500,
       error_json("site", "ambrodyn.com answered 500.")},
      {"PUT", "/api/speech/vocabulary/team-words", "/api/dictation/personal/team-words",
       Json{{"status", 403}, {"json", {{"error", "owners_only"}}}}, 403,
       error_json("owners_only", "Only the team's owners and admins change the team's words.")},
  };
  for (const Case& c : cases) {
    h.site.script(c.site_path, Json::array({c.site_answer}));
    EXPECT_EQ(h.call(c.method, c.path, Json{{"words", Json::array()}}), std::make_pair(c.status, c.body)) << c.path;
  }

  // The site no longer takes the sign-in: this computer's file serves, and
  // a change is made there.
  h.site.script("/api/dictation/personal", Json::array({Json{{"status", 401}}}));
  auto [status, view] = h.call("GET", "/api/speech/vocabulary", Json::object());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(view["where"], "local");
  EXPECT_EQ(view["mine"], Json::array({"Local Word"}));
  h.site.script("/api/dictation/personal/my-words", Json::array({Json{{"status", 401}}}));
  h.site.script("/api/dictation/personal", Json::array({Json{{"status", 401}}}));
  auto [changed, local] = h.call("PUT", "/api/speech/vocabulary/my-words", Json{{"words", {"Fjord"}}});
  EXPECT_EQ(changed, 200);
  EXPECT_EQ(local["where"], "local");
  EXPECT_EQ(speech::load_vocabulary(h.host->dir / "data" / "speech-vocabulary.json").words,
            (std::vector<std::string>{"Fjord"}));
}

TEST(TeamVocabularyOnTheHost, ADictationAsksForItsWordsOnceAndChangesAndLearningAskAgain) {
  TeamHost h;
  h.site.seed_dictation(Json{{"space", "team-a"}, {"team", seeded_team()}});
  const std::string prompt = "/api/dictation/team-a/prompt";
  h.dictate_nothing("team-a");
  h.dictate_nothing("team-a");
  EXPECT_EQ(h.asked(prompt), 1u);
  EXPECT_EQ(h.site.requests(prompt)[0]["headers"]["authorization"], "Bearer " + kToken);
  // The team's words reach the tidy-up; the file's do not.
  std::string system = h.tidy_prompt_of_dictation("team-a");
  EXPECT_NE(system.find("Names and terms of the speaker's team, to be spelt exactly so: Oslo."), std::string::npos) << system;
  EXPECT_EQ(system.find("Local Word"), std::string::npos);
  EXPECT_EQ(h.asked(prompt), 1u);

  // A change of the space's words drops them; another space's does not.
  h.call("PUT", "/api/speech/vocabulary/my-words", Json{{"space", "other"}, {"words", {"x"}}});
  h.dictate_nothing("team-a");
  EXPECT_EQ(h.asked(prompt), 1u);
  h.call("PUT", "/api/speech/vocabulary/my-words", Json{{"space", "team-a"}, {"words", {"x"}}});
  h.dictate_nothing("team-a");
  EXPECT_EQ(h.asked(prompt), 2u);

  // Learnt pairs go to the site, at most ten, and drop the words too.
  auto [before, after] = twelve_edits();
  auto [status, learnt] = h.call("POST", "/api/speech/learn", Json{{"space", "team-a"}, {"before", before}, {"after", after}});
  ASSERT_EQ(status, 200) << dump_compact(learnt);
  EXPECT_EQ(dump_compact(learnt), R"({"pairs":12,"candidates":10,"stored":"site"})");
  auto sent = h.site.requests("/api/dictation/team-a/pairs");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["body"]["pairs"].size(), 10u);
  EXPECT_EQ(sent[0]["body"]["pairs"][9], (Json{{"heard", "kube10"}, {"meant", "kubectl10"}}));
  h.dictate_nothing("team-a");
  EXPECT_EQ(h.asked(prompt), 3u);
  // The pairs the site keeps reach the next tidy-up.
  EXPECT_NE(h.tidy_prompt_of_dictation("team-a").find("kube1 \u2192 kubectl1"), std::string::npos);

  // Signed out at the site: all twelve into the file; another failure: dropped.
  h.site.script("/api/dictation/personal/pairs", Json::array({Json{{"status", 401}}, Json{{"status", 500}}}));
  EXPECT_EQ(h.call("POST", "/api/speech/learn", Json{{"before", before}, {"after", after}}).second["stored"], "local");
  EXPECT_EQ(speech::load_vocabulary(h.host->dir / "data" / "speech-vocabulary.json").pairs.size(), 12u);
  EXPECT_EQ(h.call("POST", "/api/speech/learn", Json{{"before", before}, {"after", after}}).second["stored"], "dropped");
}

TEST(TeamVocabularyOnTheHost, OddBodiesAndOddSiteAnswersAreAnsweredAndTheHostRunsOn) {
  TeamHost h;
  struct Row {
    std::string method, path;
    Json body;
    int status;
  };
  std::vector<Row> rows = {
      {"PUT", "/api/speech/vocabulary/my-words", Json{{"words", {{"a", 1}}}}, 200},
      {"PUT", "/api/speech/vocabulary/team-words", Json{{"space", "team-a"}, {"version", "x"}}, 409},
      {"POST", "/api/speech/vocabulary/forget", Json{{"pair", Json::array({"x"})}}, 200},
      {"POST", "/api/speech/vocabulary/promote", Json{{"pairId", 5}, {"word", nullptr}}, 400},
      {"POST", "/api/speech/vocabulary/promote", Json{{"space", {{"x", 1}}}, {"word", "w"}}, 400},  // personal: no team
      {"GET", "/api/speech/vocabulary?space=..%2Fx", Json::array({1}), 200},
      {"POST", "/api/speech/learn", Json{{"before", {{"x", 1}}}, {"after", "y"}}, 400},
      {"POST", "/api/speech/transcribe", Json{{"space", {{"x", 1}}}, {"pcm", ""}, {"tidy", false}}, 422},
  };
  for (const Row& r : rows) EXPECT_EQ(h.call(r.method, r.path, r.body).first, r.status) << r.path << dump_compact(r.body);
  EXPECT_EQ(h.site.requests("/api/dictation/..%2Fx").size(), 0u);

  // A page where the site's JSON should be: the view has nothing of the
  // site's, and a dictation has no words.
  h.site.script("/api/dictation/personal", Json::array({Json{{"status", 200}, {"text", "<html>"}}}));
  EXPECT_EQ(dump_compact(h.call("GET", "/api/speech/vocabulary", Json::object()).second),
            R"({"team":null,"teamVersion":null,"canEdit":false,"mine":[],"pairs":[],"where":"site"})");
  h.site.script("/api/dictation/personal/prompt", Json::array({Json{{"status", 200}, {"text", "<html>"}}}));
  std::string system = h.tidy_prompt_of_dictation("personal");
  EXPECT_EQ(system.find("spelt exactly so"), std::string::npos) << system;
  EXPECT_EQ(h.call("GET", "/api/speech/status", Json::object()).first, 200);
}

TEST(TeamVocabularyOnTheHost, TheSixtyFifthSpaceDropsTheLeastRecentlyUsedWords) {
  TeamHost h;
  auto prompt = [](int i) { return "/api/dictation/s" + std::to_string(i) + "/prompt"; };
  for (int i = 0; i < 64; ++i) h.dictate_nothing("s" + std::to_string(i));
  h.dictate_nothing("s0");  // s1 is now the least recently used
  h.dictate_nothing("s64");
  h.dictate_nothing("s0");
  h.dictate_nothing("s2");
  EXPECT_EQ(h.asked(prompt(0)), 1u);
  EXPECT_EQ(h.asked(prompt(2)), 1u);
  h.dictate_nothing("s1");
  EXPECT_EQ(h.asked(prompt(1)), 2u);
}

TEST(TeamVocabularyOnTheHost, ASiteThatFailsOrIsSlowGivesTheLastWordsFetched) {
  // Words are fresh for no time at all: every dictation asks.
  TeamHost h(std::map<std::string, std::string>{{"VQ_DICTATION_CACHE_MS", "0"}});
  h.site.seed_dictation(Json{{"space", "team-a"}, {"team", seeded_team()}});
  EXPECT_NE(h.tidy_prompt_of_dictation("team-a").find("Oslo"), std::string::npos);
  h.site.seed_dictation(Json::parse(R"({"space":"team-a","team":{"words":[{"word":"Bergen"}],"version":9}})"));
  // A failure, then an answer (with Bergen) only after an hour: the old
  // words both times, the second at the 4 s limit.
  h.site.script("/api/dictation/team-a/prompt", Json::array({Json{{"status", 500}}, Json{{"delayMs", 3600000}}}));
  EXPECT_NE(h.tidy_prompt_of_dictation("team-a").find("Oslo"), std::string::npos);
  EXPECT_NE(h.tidy_prompt_of_dictation("team-a").find("Oslo"), std::string::npos);
  std::string system = h.tidy_prompt_of_dictation("team-a");
  EXPECT_NE(system.find("Bergen"), std::string::npos);
  EXPECT_EQ(system.find("Oslo"), std::string::npos);
}

}  // namespace
}  // namespace ax
