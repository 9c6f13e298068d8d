/*
 * Checks which requests share a speech worker and what that worker runs. A spec of program, model
 * and sorted environment becomes a key, and equal keys get the same worker back, so the tests
 * compare the returned workers and count them. The later tests start from a model profile instead:
 * its model choice is looked up, and its entry in models.json passes through the run-model step
 * before a worker is made. Files in a temporary folder carry the state between steps, so the order
 * of writes and calls matters.
 */
#include "speech/speech_workers.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "claude/claude_probe.hpp"
#include "models/key_store.hpp"
#include "support/fake_messages_api.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
namespace fs = std::filesystem;

// Sorts the variables before they go into the spec, so that B=2, A=1 and A=1, B=2 make equal
// specs.
SpeechWorkerSpec spec(std::string program, std::string model, TextPairs env) {
  sort_text_pairs(env);
  return SpeechWorkerSpec{std::move(program), std::move(model), std::move(env)};
}

TEST(SpeechWorkers, KeysFollowProgramModelAndEnvironment) {
  TempDir dir;
  SpeechWorkers workers(SpeechWorkerSettings{dir / "speech-claude", std::nullopt});
  auto base = workers.worker_for(spec("/bin/claude", "haiku", {{"B", "2"}, {"A", "1"}}));
  EXPECT_EQ(workers.worker_for(spec("/bin/claude", "haiku", {{"A", "1"}, {"B", "2"}})), base) << "order only";
  struct Case {
    const char* name;
    SpeechWorkerSpec other;
  };
  // Each row differs from the base in one part only, so a part left out of the key would hand back
  // the base worker and fail its row.
  std::vector<Case> cases{
      {"model", spec("/bin/claude", "claude-fast", {{"A", "1"}, {"B", "2"}})},
      {"value", spec("/bin/claude", "haiku", {{"A", "1"}, {"B", "3"}})},
      {"program", spec("/opt/claude", "haiku", {{"A", "1"}, {"B", "2"}})},
      {"name", spec("/bin/claude", "haiku", {{"A", "1"}, {"C", "2"}})},
  };
  for (const Case& c : cases) EXPECT_NE(workers.worker_for(c.other), base) << c.name;
  // The base and the four rows make five; asking for the base again in another order added none.
  EXPECT_EQ(workers.size(), 1u + cases.size());
  EXPECT_TRUE(fs::is_directory(dir / "speech-claude"));

  // The key keeps every byte apart: NUL separates the fields.
  EXPECT_EQ(speech_worker_key("/p", "m", {{"A", "1"}}), std::string("/p\0m\0A=1", 8));
  // Pairs sort by name, then by value as text: "10" comes before "2" because 1 sorts before 2, and
  // "a" comes before "ab".
  TextPairs pairs{{"b", "1"}, {"a", "2"}, {"a", "10"}, {"ab", ""}};
  sort_text_pairs(pairs);
  EXPECT_EQ(pairs, (TextPairs{{"a", "10"}, {"a", "2"}, {"ab", ""}, {"b", "1"}}));
}

TEST(SpeechWorkers, OverrideProgramRunsWhileTheKeyKeepsTheProfilesPath) {
  TempDir dir;
  // Has to be set before the settings are made on the next line, since they take the override from
  // the environment.
  ScopedEnv override_program("PELORCAST_SPEECH_CLAUDE", (fakes_dir() / "fake_claude.js").string());
  SpeechWorkerSettings settings = host_speech_worker_settings(dir.path());
  EXPECT_EQ(settings.folder, dir / "speech-claude");
  ASSERT_EQ(settings.program_override, (fakes_dir() / "fake_claude.js").string());
  SpeechWorkers workers(settings);

  // The fake program waits for one line of input, then prints a single result; that result's text
  // is what run() returns.
  write_text(dir / "script.json",
             R"([{"read_line":true},{"out":"{\"type\":\"result\",\"is_error\":false,\"result\":\"from the override\"}"}])");
  TextPairs env{{"FAKE_CLAUDE_SCRIPT", (dir / "script.json").string()},
                {"FAKE_CLAUDE_RECORD", (dir / "record.json").string()},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto worker = workers.worker_for(spec("/profile/claude", "haiku", env));
  EXPECT_NE(workers.worker_for(spec("/other/claude", "haiku", env)), worker) << "the key holds the profile's path";
  speech::CancelToken token;
  auto answer = worker->run("You tidy.", "text", token);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "from the override");
  Json record = Json::parse(read_text(dir / "record.json"));
  // The program runs in the workers' own folder, and the spec's model still reaches its arguments
  // although another program was put in place of the profile's.
  EXPECT_EQ(record["cwd"], (dir / "speech-claude").string());
  EXPECT_EQ(record["args"][7], "haiku");
}

TEST(SpeechWorkers, ModelIsTheProfilesHaikuElseHaiku) {
  ModelProfile plain;
  plain.id = "acct";
  EXPECT_EQ(speech_model_for(plain), "haiku");
  ModelProfile custom;
  custom.id = "c1";
  // A base URL alone does not change the model; only a haiku alias does.
  custom.base_url = "http://127.0.0.1:9";
  EXPECT_EQ(speech_model_for(custom), "haiku") << "an empty model choice";
  AliasModels aliases;
  aliases.haiku = "fast-model-x";
  custom.models = aliases;
  EXPECT_EQ(speech_model_for(custom), "fast-model-x");
}

// The space's profile through the host's own run-model step.
struct ModelsWorld {
  // Declared before the fake API, which is built from this folder's path; members are initialised
  // in the order they are declared.
  TempDir dir;
  FakeApi api{dir.path(), Json::array()};

  // `found`: whether the search finds `claude`.
  RunModelDeps deps(bool found = true) {
    // Each call opens the store anew over the same folder, so a profile changed on disk between
    // two calls is seen by the second.
    ModelsStore store = make_models_store(dir / "data", FileKeyStore{dir / "data" / "model-keys.json"});
    ClaudeProbeDeps probe = ClaudeProbeDeps::for_host();
    std::string program = real_claude_program().string();
    probe.claude_path_setting = [program] { return std::optional<std::string>(program); };
    // The captures live in this lambda and not in the coroutine's frame, so the probe holding it
    // must last until the task is done.
    probe.search = [program, found](std::optional<std::string>) -> Task<std::optional<ClaudeLocation>> {
      if (!found) co_return std::nullopt;
      co_return ClaudeLocation{program, "setting"};
    };
    return RunModelDeps{store, std::make_shared<ClaudeProbeState>(probe)};
  }
  // Replaces the first profile's whole environment and keeps the rest of models.json, which must
  // have been written already.
  void profile_env(const Json& env) {
    Json models = Json::parse(read_text(dir / "data" / "models.json"));
    models["profiles"][0]["env"] = env;
    write_text(dir / "data" / "models.json", dump_compact(models));
  }
};

TEST(SpeechWorkers, SpaceWorkersComeFromTheProfileAndItsErrorsCreateNothing) {
  ModelsWorld world;
  fs::create_directories(world.dir / "data");
  auto workers = std::make_shared<SpeechWorkers>(SpeechWorkerSettings{world.dir / "data" / "speech-claude", {}});

  // No `claude` on this computer: the step's own answer, and nothing made.
  write_test_models(world.dir / "data", world.api.url());
  // The path setting names a program even here; it is the search finding nothing that gives the
  // 409.
  auto refused = run_task(speech_claude_for_space(workers, world.deps(false), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().code, "claude_not_found");
  EXPECT_EQ(refused.error().message,
            "Claude Code wasn't found on this computer. Install it, or set its path in Settings → Models.");
  EXPECT_EQ(workers->size(), 0u);
  EXPECT_FALSE(fs::exists(world.dir / "data" / "speech-claude"));

  world.profile_env(Json::parse(R"({"ZETA":"1","ALPHA":"2"})"));
  auto first = run_task(speech_claude_for_space(workers, world.deps(), std::nullopt));
  ASSERT_TRUE(first) << first.error().message;
  // The same two variables in the other order in the file: the worker must be the first one again.
  world.profile_env(Json::parse(R"({"ALPHA":"2","ZETA":"1"})"));
  auto same = run_task(speech_claude_for_space(workers, world.deps(), std::nullopt));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  // One changed value, ALPHA from 2 to 3, makes a second worker. The first is kept, hence the
  // count of two.
  world.profile_env(Json::parse(R"({"ALPHA":"3","ZETA":"1"})"));
  auto other = run_task(speech_claude_for_space(workers, world.deps(), std::nullopt));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(workers->size(), 2u);
}

}  // namespace
}  // namespace ax
