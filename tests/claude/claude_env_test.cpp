/*
 * Checks the environment built for a claude child process out of the host's variables, the
 * settings' entries and the chosen profile. All tests but the last go through build, which
 * supplies a fixed host environment and login PATH where a test sets none, so the results don't
 * depend on the machine. Stored keys come from key_store, which answers from a map. The last test
 * takes the small readers by themselves: variable names, settings entries, run defaults and model
 * aliases.
 */
#include "claude/claude_env.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// Dropped and kept variables share prefixes on purpose: CLAUDE_CODE_ENTRYPOINT goes while
// CLAUDE_CODE_GIT_BASH_PATH stays, and the two ELECTRON_ names part in the same way. A filter by
// prefix alone would fail the first test.
const std::map<std::string, std::string> kHost = {
    {"HOME", "/home/p"},
    {"PATH", "/usr/bin:/bin"},
    {"FOO", "bar"},
    {"CLAUDECODE", "1"},
    {"CLAUDE_CODE_ENTRYPOINT", "cli"},
    {"CLAUDE_CODE_GIT_BASH_PATH", "/git/bash"},
    {"CLAUDE_CONFIG_DIR", "/home/p/.claude-alt"},
    {"ANTHROPIC_API_KEY", "sk-host"},
    {"ANTHROPIC_BASE_URL", "http://host"},
    {"ELECTRON_RUN_AS_NODE", "1"},
    {"ELECTRON_OTHER", "kept"},
};

ChildEnv build(ClaudeProfile profile, ClaudeEnvInputs inputs = {}) {
  if (!inputs.host_env) inputs.host_env = kHost;
  if (!inputs.login_path) inputs.login_path = std::optional<std::string>("/login/bin");
  return test::run_task(build_claude_child_env("/opt/claude/bin/claude", std::move(inputs), std::move(profile)));
}

// An unknown id gives no key at all, which differs from an id stored with an empty key; a later
// test uses the second. The map is copied into the function, so a temporary may be passed in.
std::function<Task<std::optional<std::string>>(std::string)> key_store(std::map<std::string, std::string> keys) {
  return [keys](std::string id) -> Task<std::optional<std::string>> {
    auto it = keys.find(id);
    if (it == keys.end()) co_return std::nullopt;
    co_return it->second;
  };
}

TEST(ClaudeEnv, InheritedVariablesThatSteerClaudeAreDropped) {
  auto env = build(usual_login_profile());
  EXPECT_EQ(env.count("CLAUDECODE"), 0u);
  EXPECT_EQ(env.count("CLAUDE_CODE_ENTRYPOINT"), 0u);
  EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(env.count("ANTHROPIC_BASE_URL"), 0u);
  EXPECT_EQ(env.count("ELECTRON_RUN_AS_NODE"), 0u);
  EXPECT_EQ(env["CLAUDE_CODE_GIT_BASH_PATH"], "/git/bash");
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], "/home/p/.claude-alt");
  EXPECT_EQ(env["ELECTRON_OTHER"], "kept");
  EXPECT_EQ(env["FOO"], "bar");
  // The folder of the claude command comes first, then the login shell's PATH, then the host's,
  // then a fixed list of usual folders. A folder already present is not repeated, which is why
  // /usr/bin and /bin appear once.
  EXPECT_EQ(env["PATH"],
            "/opt/claude/bin:/login/bin:/usr/bin:/bin:/home/p/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin");
}

TEST(ClaudeEnv, EndpointProfileWithKeyAndModels) {
  ClaudeProfile p;
  p.id = "gw";
  p.base_url = "http://127.0.0.1:1234";
  p.model = "M";
  p.opus_model = "N";
  ClaudeEnvInputs in;
  in.read_profile_key = key_store({{"gw", "sk-stored"}});
  // The profile names no variable for its key, so the key goes into ANTHROPIC_AUTH_TOKEN. The
  // host's ANTHROPIC_API_KEY must be gone, or the child would get two credentials.
  auto env = build(p, std::move(in));
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:1234");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "sk-stored");
  EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(env["ANTHROPIC_MODEL"], "M");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_OPUS_MODEL"], "N");
  // Opus has a model of its own, N; Sonnet and Haiku have none and fall back on the profile's main
  // model, M.
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_SONNET_MODEL"], "M");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_HAIKU_MODEL"], "M");

  p.auth_env = "ANTHROPIC_API_KEY";
  // The first inputs were moved into build, so the second round needs new ones.
  ClaudeEnvInputs again;
  again.read_profile_key = key_store({{"gw", "sk-stored"}});
  env = build(p, std::move(again));
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-stored");
  EXPECT_EQ(env.count("ANTHROPIC_AUTH_TOKEN"), 0u);
}

TEST(ClaudeEnv, EndpointWithoutKeyOrModelsSetsOnlyTheUrl) {
  ClaudeProfile p;
  p.id = "gw";
  p.base_url = "http://gw";
  p.config_dir = "/ignored";
  ClaudeEnvInputs in;
  // A stored but empty key counts as no key: the variable is left out and not set to an empty
  // text.
  in.read_profile_key = key_store({{"gw", ""}});
  auto env = build(p, std::move(in));
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://gw");
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                           "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                           "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
    EXPECT_EQ(env.count(name), 0u) << name;
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], "/home/p/.claude-alt");  // the inherited one, not the profile's
}

TEST(ClaudeEnv, AccountProfileSetsItsConfigFolder) {
  ClaudeProfile p;
  p.id = "work";
  p.config_dir = "/home/p/.claude-work";
  // Without a base_url the profile's folder replaces the inherited one; the test before this shows
  // it ignored when there is one.
  EXPECT_EQ(build(p)["CLAUDE_CONFIG_DIR"], "/home/p/.claude-work");
}

TEST(ClaudeEnv, PrecedenceSettingsThenProfileThenPath) {
  ClaudeProfile p;
  p.base_url = "http://gw";
  p.model = "M";
  // ANTHROPIC_MODEL is given three ways: M by the model field, and one value each by the profile's
  // and the settings' entries. The profile's entry wins. “bad-name” is dropped because a hyphen
  // can't stand in a variable name.
  p.env = {{"ANTHROPIC_MODEL", "from-profile"}, {"bad-name", "x"}, {"CLAUDE_CODE_OAUTH_TOKEN", "tok"}};
  ClaudeEnvInputs in;
  in.claude_env = {{"PATH", "/nope"}, {"ANTHROPIC_MODEL", "from-settings"}, {"EXTRA", "1"}};
  auto env = build(p, std::move(in));
  EXPECT_EQ(env["ANTHROPIC_MODEL"], "from-profile");
  EXPECT_EQ(env["CLAUDE_CODE_OAUTH_TOKEN"], "tok");
  EXPECT_EQ(env["EXTRA"], "1");
  EXPECT_EQ(env.count("bad-name"), 0u);
  // PATH is put together by the builder, so an entry for it in the settings must not get through.
  EXPECT_EQ(env["PATH"].find("/nope"), std::string::npos);
}

TEST(ClaudeEnv, NamesEntriesAndDefaults) {
  EXPECT_FALSE(is_env_var_name(""));
  EXPECT_FALSE(is_env_var_name("9LIVES"));
  EXPECT_FALSE(is_env_var_name("A-B"));
  EXPECT_FALSE(is_env_var_name("CAFÉ"));
  EXPECT_TRUE(is_env_var_name("_"));
  EXPECT_TRUE(is_env_var_name("Path_2"));

  // Entries keep the order of the JSON object, B before A. N is left out because its value is not
  // a string, and bad-name because of its name.
  Json obj = Json::parse(R"({"B":"1","bad-name":"x","N":5,"A":"2"})");
  auto entries = claude_env_entries(obj);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"B", "1"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"A", "2"}));

  // A value of the wrong type counts as missing, so model falls back to “default”, and the absent
  // profile to “claude”. An empty string is a value and is kept. A null pointer gives all
  // defaults.
  Json d = Json::parse(R"({"effort":"high","model":5,"permissionMode":""})");
  RunDefaults got = read_run_defaults(&d);
  EXPECT_EQ(got.profile, "claude");
  EXPECT_EQ(got.model, "default");
  EXPECT_EQ(got.effort, "high");
  EXPECT_EQ(got.permission_mode, "");
  EXPECT_EQ(read_run_defaults(nullptr), RunDefaults{});

  ClaudeProfile p;
  p.sonnet_model = "S";
  EXPECT_EQ(alias_model_for(p, "sonnet"), std::optional<std::string>("S"));
  // Aliases are matched with their letter case, and one without a model set in the profile gives
  // nothing.
  EXPECT_EQ(alias_model_for(p, "Sonnet"), std::nullopt);
  EXPECT_EQ(alias_model_for(p, "opus"), std::nullopt);
}

}  // namespace
}  // namespace ax
