/*
 * Checks how a run's model choice is settled: the request's JSON is turned into a profile, an
 * environment and a claude path, or into an error with a code. Tests of the whole preparation go
 * through one fixture, which keeps a models store in a temporary folder and replaces the search
 * for the program with a recorded one. They write models.json or keys first, then prepare, and
 * read the result or the refusal. Inline profiles, effort levels and remembered choices are tested
 * by calling their functions directly.
 */
#include "sessions/run_model.hpp"

#include <gtest/gtest.h>

#include "models/key_store.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;

// Set `found`, `path_setting` and the store before calling `prepare`: each call builds its
// dependencies anew from what the fields hold at that moment.
struct ModelFixture {
  TempDir dir;
  ModelsStore store = make_models_store(dir.path(), FileKeyStore{dir / "model-keys.json"});
  bool found = true;
  // The models settings' `claudePath` as the probe reads it itself, and
  // what the search for the program was given.
  std::optional<std::string> path_setting;
  // Shared, because the search callback is copied into the probe's state; through the pointer its
  // entries still show up here.
  std::shared_ptr<std::vector<std::optional<std::string>>> searched =
      std::make_shared<std::vector<std::optional<std::string>>>();

  RunModelDeps deps() {
    ClaudeProbeDeps d;
    d.claude_path_setting = [setting = path_setting] { return setting; };
    d.profiles = [] { return std::vector<ClaudeProfile>(); };
    d.has_profile_key = [](std::string) -> Task<bool> { co_return false; };
    d.child_env = [](std::string, ClaudeProfile) -> Task<ChildEnv> { co_return ChildEnv{}; };
    bool have = found;
    // The configured path is noted before `have` is looked at, so a search that finds nothing is
    // recorded too.
    d.search = [have, searched = searched](std::optional<std::string> configured) -> Task<std::optional<ClaudeLocation>> {
      searched->push_back(configured);
      if (!have) co_return std::nullopt;
      co_return ClaudeLocation{"/usr/bin/true", "path"};
    };
    // A new probe state for each call, so no earlier search result carries over: Refusals turns
    // `found` off after a preparation that succeeded.
    return RunModelDeps{store, std::make_shared<ClaudeProbeState>(d)};
  }
  // Runs the coroutine to its end and gives its result. A null profile and secret mean the request
  // brought none of its own; no space means Personal.
  std::expected<RunModel, ApiError> prepare(Json agent, Json profile = Json(), Json secret = Json(),
                                            std::optional<SpaceTeam> space = std::nullopt) {
    return run_task(prepare_run_model(deps(), agent, profile, secret, space));
  }
};

TEST(RunModel, InlineProfileRules) {
  Json secret = "sk-1";
  // A label of 100 letters is cut to 80, an unknown `authEnv` falls back to the auth token
  // variable, and a missing id becomes "custom".
  auto p = read_inline_profile(Json::parse(R"({"baseUrl":"https://x.test","label":")" + std::string(100, 'L') +
                                           R"(","authEnv":"other","models":{"opus":"big"}})"),
                               secret);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "custom");
  EXPECT_EQ(p->label, std::string(80, 'L'));
  EXPECT_EQ(p->auth_env, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(p->models->opus, "big");
  EXPECT_FALSE(read_inline_profile(Json::parse(R"({"baseUrl":"ftp://x"})"), secret));
  // An empty secret is refused even with a good address; below, the numeric id 7 is read as the
  // text "7".
  EXPECT_FALSE(read_inline_profile(Json::parse(R"({"baseUrl":"https://x"})"), Json("")));
  EXPECT_EQ(read_inline_profile(Json::parse(R"({"baseUrl":"http://x","id":7})"), secret)->id, "7");
}

TEST(RunModel, EffortLevels) {
  for (std::string ok : {"low", "medium", "high", "xhigh", "max"}) EXPECT_EQ(check_effort_level(ok), ok);
  EXPECT_FALSE(check_effort_level("extreme"));
  // "default" is not a level, although it is a valid remembered model name.
  EXPECT_FALSE(check_effort_level("default"));
}

TEST(RunModel, UsualLoginAndItsChoice) {
  ModelFixture f;
  auto model = f.prepare(Json::parse(R"({"profile":"claude","model":"sonnet","effort":"max","permissionMode":"plan"})"));
  ASSERT_TRUE(model) << model.error().code;
  EXPECT_EQ(model->profile.id, "claude");
  EXPECT_EQ(model->claude_path, "/usr/bin/true");
  EXPECT_EQ(model->model, "sonnet");
  EXPECT_EQ(model->effort, "max");
  EXPECT_EQ(model->permission_mode, "plan");
}

TEST(RunModel, Refusals) {
  ModelFixture f;
  write_text(f.dir / "models.json",
             R"({"profiles":[{"id":"glm","label":"GLM","baseUrl":"https://glm.test","spaces":["personal"]},
                             {"id":"team-only","label":"Team","baseUrl":"https://t.test","spaces":["t1"]}]})");
  auto no_key = f.prepare(Json::parse(R"({"profile":"glm"})"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().status, 409);
  EXPECT_EQ(no_key.error().code, "no_key");
  EXPECT_EQ(no_key.error().message, "\"GLM\" has no API key on this computer — add it in Settings → Models.");

  // This profile has no key either, yet the answer is about the space: that refusal comes ahead of
  // the missing key.
  auto not_here = f.prepare(Json::parse(R"({"profile":"team-only"})"));
  ASSERT_FALSE(not_here);
  EXPECT_EQ(not_here.error().code, "not_in_space");
  EXPECT_EQ(not_here.error().message,
            "\"Team\" isn't usable in Personal: Settings → You → Custom models → Usable in.");

  ASSERT_TRUE(run_task(write_key(f.store.keys, "glm", "k")));
  auto with_key = f.prepare(Json::parse(R"({"profile":"glm"})"));
  ASSERT_TRUE(with_key) << with_key.error().code;
  EXPECT_EQ(with_key->env.at("ANTHROPIC_BASE_URL"), "https://glm.test");

  // Takes effect because the next `prepare` builds its search from the field again.
  f.found = false;
  auto missing = f.prepare(Json::parse(R"({"profile":"claude"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "claude_not_found");
}

// models.json changes while a run is prepared (the accounts are listed
// after the profile's read): the run keeps the profile, `claudeEnv` and
// `claudePath` of the one read its choice was made from.
TEST(RunModel, ARunTakesItsEnvAndProgramFromTheReadItsChoiceCameFrom) {
  // The two texts differ in address, program path and variable, so each value in the result tells
  // which read it came from.
  const std::string first =
      R"({"profiles":[{"id":"glm","label":"GLM","baseUrl":"https://first.test","spaces":["personal"]}],)"
      R"("claudePath":"/first/claude","claudeEnv":{"FROM_READ":"first"}})";
  const std::string second =
      R"({"profiles":[{"id":"glm","label":"GLM","baseUrl":"https://second.test","spaces":["personal"]}],)"
      R"("claudePath":"/second/claude","claudeEnv":{"FROM_READ":"second"}})";
  struct Case {
    const char* agent;
    const char* base_url;
  } cases[] = {{R"({"profile":"glm"})", "https://first.test"}, {R"({"profile":"claude"})", nullptr}};
  for (const Case& c : cases) {
    ModelFixture f;
    ASSERT_TRUE(run_task(write_key(f.store.keys, "glm", "k")));
    write_text(f.dir / "models.json", first);
    // The probe's own setting already names the second program, so a search that used it would
    // record "/second/claude" and fail the check below.
    f.path_setting = "/second/claude";
    std::filesystem::path file = f.dir / "models.json";
    // Listing the accounts is the hook for the change: it rewrites the file in the middle of the
    // preparation.
    f.store.claude_accounts = [file, second](const std::optional<SpaceTeam>& space) {
      write_text(file, second);
      return ListedAccounts(usual_login_only(space));
    };
    auto model = f.prepare(Json::parse(c.agent));
    ASSERT_TRUE(model) << c.agent << model.error().code;
    EXPECT_EQ(model->env.at("FROM_READ"), "first") << c.agent;
    EXPECT_EQ(*f.searched, (std::vector<std::optional<std::string>>{"/first/claude"})) << c.agent;
    // The usual login's case has no address to compare.
    if (c.base_url) {
      EXPECT_EQ(model->env.at("ANTHROPIC_BASE_URL"), c.base_url);
    }
  }
  // A run chosen again on the way (a takeover's own account) takes the read
  // it is given, whatever the file holds now.
  ModelFixture f;
  write_text(f.dir / "models.json", first);
  // Must be loaded before the file is overwritten, since this copy is what the call below is
  // given.
  ModelsFile read = load_models_file(f.store).value();
  write_text(f.dir / "models.json", second);
  auto again = run_task(prepare_run_model(f.deps(), Json::parse(R"({"profile":"claude"})"), Json(), Json(),
                                          std::nullopt, read));
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->env.at("FROM_READ"), "first");
}

TEST(RunModel, RememberedChoiceGoesUnderTheSpace) {
  ModelFixture f;
  AgentChoice choice;
  choice.model = "opus";
  remember_space_agent_choice(f.store, choice, SpaceTeam{"t1", "Team", "team"});
  // No space files the choice under "personal", and an empty choice reads back as the model
  // "default". The entry saved for "t1" just before must survive this second write.
  remember_space_agent_choice(f.store, AgentChoice{}, std::nullopt);
  ModelsFile file = load_models_file(f.store).value();
  EXPECT_EQ(file.space_defaults.at("t1").model, "opus");
  EXPECT_EQ(file.space_defaults.at("personal").model, "default");
}

}  // namespace
}  // namespace ax
