/*
 * Follows a profile from the stored file to the run that uses it: which profiles a space offers,
 * which choice applies by default, how a request is settled against that default, and which
 * environment the child process gets. The fixture replaces the account lookup with two lists that
 * tests can edit, so signed-in accounts need no real login. Stored entries come from put(), and
 * space_profiles, find_profile and default_choice combine both sources. The environment tests
 * extend the same fixture and send the found profile through the runner's builder with a fixed
 * host environment.
 */
#include "models/run_profile.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using test::run_task;
using test::TempDir;
using test::write_text;

// Reduces a list to its ids in order, so one comparison checks both which profiles are present and
// where they stand.
std::vector<std::string> ids(const std::vector<ModelProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// Sets no base URL, which is what makes the result a login and not a custom endpoint.
ModelProfile login(std::string id, std::string label, std::optional<std::string> dir = std::nullopt) {
  ModelProfile p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.config_dir = std::move(dir);
  return p;
}

// The models file sits directly in the temporary folder here, so put() has no parent folder to
// create.
class RunProfileTest : public ::testing::Test {
 protected:
  RunProfileTest() : store_(make_models_store(dir_.path(), FileKeyStore{dir_ / "model-keys.json"})) {
    // The lambda reads the members when it is called, so a test may change personal_ or team_
    // after the store is built. It holds this, so the store must not outlive the fixture. Any team
    // gets the same list, whichever space is asked for.
    store_.claude_accounts = [this](const std::optional<SpaceTeam>& space) {
      if (!space) return personal_;
      return team_;
    };
  }
  void put(std::string_view json) { write_text(store_.file, json); }

  TempDir dir_;
  ModelsStore store_;
  std::vector<ModelProfile> personal_{builtin_profile()};
  std::vector<ModelProfile> team_{login("team:t1", "Team One", "/c/team")};
  SpaceTeam t1_{"t1", "Team One", "team-one"};
  SpaceTeam t2_{"t2", "Team Two", "team-two"};
};

TEST_F(RunProfileTest, WithoutAFileOnlyTheUsualLogin) {
  auto list = space_profiles(store_, std::nullopt).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], builtin_profile());
  EXPECT_EQ(default_choice(store_, std::nullopt).value(), default_agent_choice());
}

TEST_F(RunProfileTest, SpaceListsAndTheStoredClaudeEntry) {
  personal_.push_back(login("acct:a1", "Second", "/c/a1"));
  // The spaces field decides where a custom entry shows: a list names the spaces, a missing one
  // means personal only, and an empty one means nowhere. The last entry has neither a base URL nor
  // an account behind it and is not listed at all.
  put(R"({"profiles":[
    {"id":"claude","label":"Mine","model":"opus-4","env":{"X":"1"}},
    {"id":"everywhere","baseUrl":"https://e","spaces":["personal","t1"]},
    {"id":"plain","baseUrl":"https://p"},
    {"id":"nowhere","baseUrl":"https://n","spaces":[]},
    {"id":"login-only"}
  ]})");
  auto personal = space_profiles(store_, std::nullopt).value();
  EXPECT_EQ(ids(personal), (std::vector<std::string>{"claude", "acct:a1", "everywhere", "plain"}));
  // The stored "claude" entry lends its model and variables, but its label "Mine" does not replace
  // the built-in one.
  EXPECT_EQ(personal[0].label, "Usual login");
  EXPECT_EQ(personal[0].model, "opus-4");
  EXPECT_EQ(personal[0].env, (std::map<std::string, std::string>{{"X", "1"}}));
  // The model of the stored "claude" entry also reaches the other logins, while each of them keeps
  // its own folder.
  EXPECT_EQ(personal[1].model, "opus-4");
  EXPECT_EQ(personal[1].config_dir, "/c/a1");

  auto team = space_profiles(store_, t1_).value();
  EXPECT_EQ(ids(team), (std::vector<std::string>{"team:t1", "everywhere"}));
  EXPECT_EQ(team[0].model, "opus-4");
  EXPECT_EQ(team[0].config_dir, "/c/team");
  // With no team account and no entry for t2, the list would be empty, so the built-in profile
  // steps in.
  team_ = {};
  EXPECT_EQ(ids(space_profiles(store_, t2_).value()), (std::vector<std::string>{"claude"}));  // never empty
}

TEST_F(RunProfileTest, FindProfileFollowsTheAccountMap) {
  personal_.push_back(login("acct:a1", "Work"));
  // "work" is no profile id; the account map turns it into acct:a1, whose label happens to be
  // "Work".
  put(R"({"profiles":[{"id":"c1","baseUrl":"https://c"}],"accountMap":{"work":"acct:a1"}})");
  EXPECT_EQ(find_profile(store_, "work", std::nullopt).value()->label, "Work");
  EXPECT_EQ(find_profile(store_, "c1", std::nullopt).value()->base_url, "https://c");
  // An unknown profile is not an error: the outer value() succeeds and the optional inside is
  // empty. Here c1 exists but names no spaces, so t1 cannot see it.
  EXPECT_FALSE(find_profile(store_, "c1", t1_).value());
  EXPECT_FALSE(find_profile(store_, "gone", std::nullopt).value());
}

TEST_F(RunProfileTest, DefaultChoices) {
  personal_.push_back(login("acct:a1", "Second"));
  personal_.push_back(login("acct:a2", "Third"));
  struct Case {
    const char* name;
    const char* file;
    // Unset means that nothing is known about sign-ins, while an empty set means that nobody is
    // signed in.
    std::optional<std::set<std::string>> signed_in;
    bool team;
    AgentChoice want;
  };
  // In the third case "gone" matches nothing and only acct:a1 is signed in, so claude is passed
  // over although it is first; opus survives because a login offers it. With an empty set the
  // first login is taken regardless. In the team case the choice for t1 beats the general one, and
  // sonnet holds because profile c has that alias. Effort, mode and model are checked one by one,
  // so an odd value falls back alone.
  const Case cases[] = {
      {"stored default kept", R"({"defaults":{"profile":"acct:a1","model":"opus","effort":"max","permissionMode":"plan"}})",
       std::nullopt, false, {"acct:a1", "opus", "max", "plan"}},
      {"mapped through accountMap", R"({"defaults":{"profile":"old"},"accountMap":{"old":"acct:a2"}})", std::nullopt,
       false, {"acct:a2", "default", "default", "bypassPermissions"}},
      {"unknown profile, signed-in set picks the second login", R"({"defaults":{"profile":"gone","model":"opus"}})",
       std::set<std::string>{"acct:a1"}, false, {"acct:a1", "opus", "default", "bypassPermissions"}},
      {"unknown profile, nobody signed in: first login", R"({"defaults":{"profile":"gone"}})",
       std::set<std::string>{}, false, {"claude", "default", "default", "bypassPermissions"}},
      {"space default wins over defaults",
       R"({"defaults":{"profile":"acct:a1"},"spaceDefaults":{"t1":{"profile":"c","model":"sonnet"}},
           "profiles":[{"id":"c","baseUrl":"https://c","models":{"sonnet":"s"},"spaces":["t1"]}]})",
       std::nullopt, true, {"c", "sonnet", "default", "bypassPermissions"}},
      {"odd effort and mode fall back", R"({"defaults":{"effort":"huge","permissionMode":"yolo","model":"nope"}})",
       std::nullopt, false, {"claude", "default", "default", "bypassPermissions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the file, while the three personal logins stay the same for all cases.
    put(c.file);
    std::optional<SpaceTeam> space;
    if (c.team) space = t1_;
    EXPECT_EQ(default_choice(store_, space, c.signed_in), c.want);
  }
}

TEST(SettleChoice, Table) {
  ModelProfile custom;
  custom.id = "c";
  custom.label = "C";
  custom.base_url = "https://c";
  // The aliases stand in the order opus, sonnet, haiku, so this profile offers sonnet only.
  custom.models = AliasModels{std::nullopt, "s-model", std::nullopt};
  std::vector<ModelProfile> list{builtin_profile(), custom};
  // None of the model, effort and mode is the general default, so a result that shows them must
  // have taken them from here.
  AgentChoice fallback{"claude", "haiku", "high", "acceptEdits"};
  struct Case {
    const char* request;
    std::vector<ModelProfile> profiles;
    AgentChoice want;
  };
  // Opus is not offered by c and becomes "default", while sonnet is kept. For "zzz" the fallback's
  // claude is not in the list either, so the first profile, c, is used, and the fallback's haiku
  // becomes "default" as c has no such alias. With no profiles at all, the fallback is returned
  // unchanged. Values of a wrong type count as not given.
  const Case cases[] = {
      {R"({"profile":"c","model":"opus"})", list, {"c", "default", "high", "acceptEdits"}},
      {R"({"profile":"c","model":"sonnet"})", list, {"c", "sonnet", "high", "acceptEdits"}},
      {R"({"effort":"max","permissionMode":"plan"})", list, {"claude", "haiku", "max", "plan"}},
      {R"({"effort":"ultra","permissionMode":5,"model":"fable"})", list, {"claude", "fable", "high", "acceptEdits"}},
      {R"({"profile":"zzz"})", {custom}, {"c", "default", "high", "acceptEdits"}},
      {R"({"profile":7,"model":7})", list, {"claude", "haiku", "high", "acceptEdits"}},
      {R"({"profile":"c"})", {}, {"claude", "haiku", "high", "acceptEdits"}},
      {R"("not an object")", list, {"claude", "haiku", "high", "acceptEdits"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_choice(Json::parse(c.request), c.profiles, fallback), c.want) << c.request;
  }
}

TEST(ModelChoices, LoginAndCustomProfiles) {
  EXPECT_EQ(model_choices(builtin_profile()), (std::vector<std::string>{"default", "opus", "sonnet", "haiku", "fable"}));
  ModelProfile c;
  c.id = "c";
  c.base_url = "https://c";
  EXPECT_EQ(model_choices(c), (std::vector<std::string>{"default"}));
  // An empty alias counts as no alias, so sonnet is missing from the choices.
  c.models = AliasModels{"o", "", "h"};
  EXPECT_EQ(model_choices(c), (std::vector<std::string>{"default", "opus", "haiku"}));
  EXPECT_EQ(effort_choices(), (std::vector<std::string>{"default", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(permission_modes(),
            (std::vector<std::string>{"bypassPermissions", "acceptEdits", "plan", "default", "dontAsk", "auto"}));

  // Nullopt means that no model is passed to the run. Once the profile has a model of its own,
  // "default" resolves to that instead.
  EXPECT_EQ(run_model_argument(c, "default"), std::nullopt);
  c.model = "m";
  EXPECT_EQ(run_model_argument(c, "default"), "m");
  EXPECT_EQ(run_model_argument(c, "opus"), "o");
  // The sonnet alias is empty, so the profile's own model m is used and not an empty name.
  EXPECT_EQ(run_model_argument(c, "sonnet"), "m");
  // A login passes the alias itself on, since it has no table to translate it.
  EXPECT_EQ(run_model_argument(builtin_profile(), "sonnet"), "sonnet");
  EXPECT_EQ(run_model_argument(builtin_profile(), ""), std::nullopt);
}

// The environment a run of a profile gets, through the runner's builder.
class RunEnvTest : public RunProfileTest {
 protected:
  std::map<std::string, std::string> env_for(const ModelProfile& p) {
    auto inputs = claude_env_inputs(store_).value();
    // Replaces the real environment, so the result does not depend on the machine. The entries mix
    // names that must go with close neighbours that must stay.
    inputs.host_env = std::map<std::string, std::string>{{"HOME", "/home/me"},
                                                         {"PATH", "/usr/bin"},
                                                         {"ANTHROPIC_API_KEY", "host-key"},
                                                         {"CLAUDECODE", "1"},
                                                         {"CLAUDECODE_X", "kept"},
                                                         {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                                                         {"CLAUDE_CODE_GIT_BASH_PATH", "/bash"},
                                                         {"ELECTRON_RUN_AS_NODE", "1"},
                                                         {"OTHER", "o"}};
    inputs.login_path = std::optional<std::string>{};
    return run_task(build_claude_child_env("/usr/bin/claude", std::move(inputs), to_claude_profile(p)));
  }
  // PATH is taken out before comparing, so these tests make no statement about its value.
  static std::map<std::string, std::string> without_path(std::map<std::string, std::string> env) {
    env.erase("PATH");
    return env;
  }
};

TEST_F(RunEnvTest, CustomProfileCarriesEndpointKeyAndModels) {
  // SHARED and ANTHROPIC_BASE_URL are each set in two places to show who wins. The shared
  // claudeEnv beats the profile's baseUrl, and the profile's own env beats claudeEnv.
  put(R"({"claudeEnv":{"SHARED":"file","ANTHROPIC_BASE_URL":"from-file"},
          "profiles":[{"id":"c","baseUrl":"https://c.example","model":"m","authEnv":"ANTHROPIC_API_KEY",
                       "models":{"opus":"big"},"env":{"SHARED":"profile","MINE":"1"}}]})");
  ASSERT_TRUE(run_task(write_key(store_.keys, "c", "sk-c")));
  auto profile = find_profile(store_, "c", std::nullopt).value().value();
  // Comparing the whole map also proves what is gone: CLAUDECODE, CLAUDE_CODE_ENTRYPOINT and
  // ELECTRON_RUN_AS_NODE are removed, yet CLAUDECODE_X stays, so names are not dropped by that
  // prefix. The host's API key gives way to the stored sk-c. Haiku and sonnet have no alias and
  // take the profile's model m.
  EXPECT_EQ(without_path(env_for(profile)), (std::map<std::string, std::string>{
                                                {"ANTHROPIC_API_KEY", "sk-c"},
                                                {"ANTHROPIC_BASE_URL", "from-file"},
                                                {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "m"},
                                                {"ANTHROPIC_DEFAULT_OPUS_MODEL", "big"},
                                                {"ANTHROPIC_DEFAULT_SONNET_MODEL", "m"},
                                                {"ANTHROPIC_MODEL", "m"},
                                                {"CLAUDECODE_X", "kept"},
                                                {"CLAUDE_CODE_GIT_BASH_PATH", "/bash"},
                                                {"HOME", "/home/me"},
                                                {"MINE", "1"},
                                                {"OTHER", "o"},
                                                {"SHARED", "profile"},
                                            }));
}

TEST_F(RunEnvTest, CustomProfileWithoutKeyOrModelsAndLoginProfileFolder) {
  put(R"({"profiles":[{"id":"bare","baseUrl":"https://b.example"}]})");
  write_text(dir_ / "model-keys.json", "{damaged");  // reads as no key; the run still starts
  auto bare = without_path(env_for(find_profile(store_, "bare", std::nullopt).value().value()));
  EXPECT_EQ(bare.at("ANTHROPIC_BASE_URL"), "https://b.example");
  // The host environment does contain ANTHROPIC_API_KEY. It must be removed even though the
  // profile has no key to put there, or the host's key would go to the custom endpoint.
  for (const char* gone : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                           "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CONFIG_DIR"})
    EXPECT_FALSE(bare.contains(gone)) << gone;

  // Added after the first half ran; the account lookup reads the list again and finds it. The key
  // file is still damaged, which does not disturb a login profile.
  personal_.push_back(login("acct:a1", "Work", "/c/a1"));
  auto account = without_path(env_for(find_profile(store_, "acct:a1", std::nullopt).value().value()));
  EXPECT_EQ(account.at("CLAUDE_CONFIG_DIR"), "/c/a1");
  EXPECT_FALSE(account.contains("ANTHROPIC_BASE_URL"));
  // The built-in login carries no folder, so the variable is left out and not set to an empty
  // text.
  EXPECT_FALSE(without_path(env_for(builtin_profile())).contains("CLAUDE_CONFIG_DIR"));
}

}  // namespace
}  // namespace ax
