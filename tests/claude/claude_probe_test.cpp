/*
 * Runs the sign-in, version and program-search code against a shell script written into a
 * temporary folder. FakeClaude owns that script and hands out the dependencies as closures; a test
 * may replace some of them, then wraps them in a shared ClaudeProbeState and drives the coroutines
 * to their end with test::run_task. What a call did is judged by its result and by two tallies:
 * the lines the script adds to a file on disk, and the counter the search closure raises. The fake
 * has to outlive the state, because closures point back into it.
 */
#include "claude/claude_probe.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "common/gather.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// A stand-in `claude` that counts its `auth status` runs and answers with
// the text of a file.
struct FakeClaude {
  // Declared first because the paths below are built from it in their initialisers, which run in
  // declaration order.
  test::TempDir dir;
  std::string program = (dir / "claude").string();
  std::string count = (dir / "count").string();
  std::string status = (dir / "status.txt").string();
  // Raised by the search closure from deps(), so it stays 0 in a test that puts its own search in
  // place.
  int searches = 0;

  FakeClaude() {
    // Environment variables steer the script: FAKE_NO_VERSION makes `--version` fail with a
    // message on standard error, and FAKE_CODE sets the exit code of `auth`. The count line is
    // written before the sleep, so a run is counted while it is still going, and the 0.3 seconds
    // keep it open long enough for checks started together to overlap.
    test::write_text(dir / "claude", R"SH(#!/bin/bash
case "$1" in
  --version) [ -n "$FAKE_NO_VERSION" ] && { echo "bad flag" >&2; exit 1; }; echo "2.1.358 (Claude Code)";;
  auth)
    echo "$2" >> "$FAKE_COUNT"
    sleep 0.3
    cat "$FAKE_STATUS"
    exit "${FAKE_CODE:-0}";;
esac
)SH");
    ::chmod(program.c_str(), 0755);
    // Signed in is the default; a test that needs another answer calls set_status before the
    // script runs.
    set_status(R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b.c","subscriptionType":"max"})");
  }
  // The script reads this file anew at each `auth` run, so the answer can change without the
  // script being rewritten.
  void set_status(std::string_view text) { test::write_text(status, text); }
  // Before the first `auth` run the count file does not exist; the stream then fails to open, the
  // loop reads nothing and the result is 0.
  int runs() const {
    std::ifstream in(count);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  // The search closure keeps `this`, so the fake must stay alive while the dependencies are in
  // use; the environment is copied into its closure. Neither the home folder nor managed.json
  // exists until a test writes it, so by default those two places give no warning.
  ClaudeProbeDeps deps(std::map<std::string, std::string> extra = {}) {
    ClaudeProbeDeps d;
    d.claude_path_setting = [] { return std::optional<std::string>(); };
    d.profiles = [] { return std::vector<ClaudeProfile>(); };
    d.has_profile_key = [](std::string) -> Task<bool> { co_return false; };
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"FAKE_COUNT", count}, {"FAKE_STATUS", status}};
    // map::insert leaves keys that are already there alone: extra can add FAKE_CODE, but it can't
    // replace PATH, FAKE_COUNT or FAKE_STATUS.
    env.insert(extra.begin(), extra.end());
    d.child_env = [env](std::string, ClaudeProfile) -> Task<ChildEnv> { co_return env; };
    d.search = [this](std::optional<std::string>) -> Task<std::optional<ClaudeLocation>> {
      ++searches;
      co_return ClaudeLocation{program, "path"};
    };
    d.host_env = {{"HOME", (dir / "home").string()},
                  {"PELORCAST_MANAGED_SETTINGS", (dir / "managed.json").string()}};
    return d;
  }
};

// Members without a value are written as null rather than left out. The whole text is compared, so
// the order of the keys counts too.
TEST(ClaudeProbe, SignInJsonWithEmptyMembersStaysAsItIs) {
  AccountSignIn a;
  a.id = "w";
  a.label = "Work";
  a.config_dir = "/h/.claude-w";
  EXPECT_EQ(dump_compact(account_sign_in_json(a)),
            R"({"id":"w","label":"Work","configDir":"/h/.claude-w","email":null,"subscriptionType":null,"loggedIn":false})");
}

TEST(ClaudeProbe, ConcurrentSignInChecksShareOneRun) {
  FakeClaude fake;
  auto state = std::make_shared<ClaudeProbeState>(fake.deps());
  ClaudeProfile profile;
  // The coroutine lambda is a temporary, and its captures must last while it runs. They do,
  // because run_task finishes it within this same expression.
  auto results = test::run_task([&]() -> Task<std::vector<AccountSignIn>> {
    std::vector<Task<AccountSignIn>> checks;
    // The tasks are collected first and awaited together by gather. Awaited one at a time, each
    // check would end before the next began, and the script would run three times instead of once.
    for (int i = 0; i < 3; ++i) checks.push_back(shared_sign_in_check(state, fake.program, profile));
    co_return co_await gather(std::move(checks));
  }());
  EXPECT_EQ(fake.runs(), 1);
  for (const auto& r : results) {
    EXPECT_TRUE(r.logged_in);
    EXPECT_EQ(r.email, std::optional<std::string>("a@b.c"));
    EXPECT_EQ(r.subscription_type, std::optional<std::string>("max"));
  }
  EXPECT_EQ(dump_compact(account_sign_in_json(results[0])),
            R"({"id":"claude","label":"Usual login","configDir":"","email":"a@b.c","subscriptionType":"max","loggedIn":true})");
  // A check after the first ended starts afresh.
  test::run_task(shared_sign_in_check(state, fake.program, profile));
  EXPECT_EQ(fake.runs(), 2);

  // An account whose folder does not exist counts as signed out without the program being started:
  // the script would have answered loggedIn true, and the tally stays at 2.
  ClaudeProfile account;
  account.id = "work";
  account.config_dir = (fake.dir / "no-such-folder").string();
  auto missing = test::run_task(shared_sign_in_check(state, fake.program, account));
  EXPECT_FALSE(missing.logged_in);
  EXPECT_EQ(fake.runs(), 2);
}

// An exit code of 1 is no error by itself as long as the output holds a status object. The object
// is found behind the warning line, and `error` stays null while signedIn is false.
TEST(ClaudeProbe, SignedOutWithAFailingExitStillReads) {
  FakeClaude fake;
  fake.set_status("warning: something\n{\"loggedIn\":false,\"authMethod\":\"none\"}\n");
  auto state = std::make_shared<ClaudeProbeState>(fake.deps({{"FAKE_CODE", "1"}}));
  Json status = test::run_task(read_claude_auth_status(state, std::nullopt, false));
  EXPECT_EQ(status["found"], true);
  EXPECT_EQ(status["version"], "2.1.358");
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["authMethod"], "none");
  EXPECT_EQ(status["error"], Json(nullptr));
  EXPECT_EQ(status["warnings"], Json::array());
  EXPECT_EQ(fake.runs(), 1);
}

// Brings several sources of warnings together in one status, which fixes their order as well as
// their wording: home settings, project settings, profiles, managed settings, then the kind of
// login.
TEST(ClaudeProbe, WarningsFromSettingsFiles) {
  FakeClaude fake;
  // The mixed case is on purpose part of the check: this method still brings the Console login
  // warning at the end of the list.
  fake.set_status(R"({"loggedIn":true,"authMethod":"API_Key"})");
  std::filesystem::create_directories(fake.dir / "home" / ".claude");
  // Two of these three names are reported, in the order they stand here; OTHER is passed over.
  test::write_text(fake.dir / "home" / ".claude" / "settings.json",
                   R"({"env":{"ANTHROPIC_BASE_URL":"http://x","OTHER":"1","CLAUDE_CODE_OAUTH_TOKEN":"t"}})");
  auto project = fake.dir / "proj";
  std::filesystem::create_directories(project / ".claude");
  test::write_text(project / ".claude" / "settings.json", "{not json");
  // This file is valid and PATH is not a name that is warned about, so it adds nothing to the
  // list.
  test::write_text(project / ".claude" / "settings.local.json", R"({"env":{"PATH":"/x"}})");
  test::write_text(fake.dir / "managed.json", R"({"forceLoginOrgUUID":"u"})");
  auto deps = fake.deps();
  // has_profile_key from deps() answers false for any id, so this profile with a base_url brings
  // the missing key warning.
  deps.profiles = [] {
    ClaudeProfile p;
    p.id = "gw";
    p.label = "Gateway";
    p.base_url = "http://gw";
    return std::vector<ClaudeProfile>{p};
  };
  auto state = std::make_shared<ClaudeProbeState>(deps);
  Json status = test::run_task(read_claude_auth_status(state, project.string(), false));
  auto home_settings = (fake.dir / "home" / ".claude" / "settings.json").string();
  auto managed = (fake.dir / "managed.json").string();
  std::vector<std::string> expected = {
      home_settings + " sets ANTHROPIC_BASE_URL, CLAUDE_CODE_OAUTH_TOKEN: env in a Claude Code settings file outranks "
                      "the app's, for every model.",
      (project / ".claude" / "settings.json").string() + " is not valid JSON.",
      "\"Gateway\" has no API key yet.",
      managed + " (managed settings) sets forceLoginOrgUUID for every Claude Code folder on this computer: team "
                "accounts can't be separated from it.",
      "This is a Claude Console (API) login: those are not kept apart by folders — use a custom model with an API "
      "key for pay-per-use.",
  };
  EXPECT_EQ(status["warnings"].get<std::vector<std::string>>(), expected);

  // A managed file without forceLoginOrgUUID still gets a warning, but the general one.
  test::write_text(fake.dir / "managed.json", "{}");
  // A relative project folder brings no settings warning here, so the broken project file drops
  // out: five warnings become four, and the managed one moves from index 3 to index 2.
  Json relative = test::run_task(read_claude_auth_status(state, std::string("proj"), false));
  auto w = relative["warnings"].get<std::vector<std::string>>();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[2], managed + " (managed settings) applies to every Claude Code folder on this computer.");
}

// Three failures with an error of their own: output without a status object, a `--version` that
// fails, and no program at all.
TEST(ClaudeProbe, OldClaudeAndMissingProgram) {
  FakeClaude fake;
  fake.set_status("error: unknown command 'auth'\n");
  auto state = std::make_shared<ClaudeProbeState>(fake.deps({{"FAKE_CODE", "1"}}));
  Json old = test::run_task(read_claude_auth_status(state, std::nullopt, false));
  EXPECT_EQ(old["error"], "cannot read claude auth status: error: unknown command 'auth'");
  EXPECT_EQ(old["warnings"].back(), "This Claude Code has no `auth status --json`: update Claude Code.");

  // `auth` fails here as well, but the version error is the one reported, and the advice to update
  // is not given.
  auto no_version = std::make_shared<ClaudeProbeState>(fake.deps({{"FAKE_CODE", "1"}, {"FAKE_NO_VERSION", "1"}}));
  Json both = test::run_task(read_claude_auth_status(no_version, std::nullopt, false));
  EXPECT_EQ(both["error"], "claude --version failed: bad flag");
  EXPECT_EQ(both["warnings"], Json::array());

  auto deps = fake.deps();
  // The configured path comes back in both error and claudePath although the search found nothing,
  // and the status still tells how to install.
  deps.claude_path_setting = [] { return std::optional<std::string>("/etc/hostname"); };
  deps.search = [](std::optional<std::string>) -> Task<std::optional<ClaudeLocation>> { co_return std::nullopt; };
  auto none = std::make_shared<ClaudeProbeState>(deps);
  Json missing = test::run_task(read_claude_auth_status(none, std::nullopt, false));
  EXPECT_EQ(missing["found"], false);
  EXPECT_EQ(missing["error"], "/etc/hostname is not an executable claude.");
  EXPECT_EQ(missing["claudePath"], "/etc/hostname");
  EXPECT_EQ(missing["install"]["npm"], "npm i -g @anthropic-ai/claude-code");
}

// While the models settings do not read, no program is looked for in
// place of the one they may name, and nothing is kept: the status says
// why, and the first search once they read looks again.
TEST(ClaudeProbe, SettingsThatDoNotReadLookForNoProgram) {
  FakeClaude fake;
  const std::string why = test::not_read_sentence("/d/models.json", EMFILE);
  // Shared, so that the test can flip it after the closure has been copied into the state.
  auto readable = std::make_shared<bool>(false);
  auto deps = fake.deps();
  deps.claude_path_setting = [readable, why]() -> Result<std::optional<std::string>> {
    if (!*readable) return std::unexpected(Error{"not_read", why});
    // A successful read with no path set: the Result holds an empty optional, not an error.
    return std::nullopt;
  };
  auto state = std::make_shared<ClaudeProbeState>(deps);
  Json status = test::run_task(read_claude_auth_status(state, std::nullopt, false));
  EXPECT_EQ(status["found"], false);
  EXPECT_EQ(status["error"], why);
  // The cached search fails in the same way as the status read, and the tally of 0 shows that both
  // stop before they search.
  EXPECT_FALSE(test::run_task(find_claude_command_cached(state, false)));
  EXPECT_EQ(fake.searches, 0);
  EXPECT_FALSE(state->read_cached_command());

  *readable = true;
  // This is the same state as before, so a failure kept in it would show here as no program found.
  auto found = test::run_task(find_claude_command_cached(state, false));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, fake.program);
  EXPECT_EQ(fake.searches, 1);
}

TEST(ClaudeProbe, CachedSearchAndVersion) {
  FakeClaude fake;
  auto state = std::make_shared<ClaudeProbeState>(fake.deps());
  // The first call searches and the second is served from the cache, so two calls leave the tally
  // at 1.
  EXPECT_TRUE(test::run_task(find_claude_command_cached(state, false)));
  EXPECT_TRUE(test::run_task(find_claude_command_cached(state, false)));
  EXPECT_EQ(fake.searches, 1);
  EXPECT_GT(state->checked_at(), 0);
  state->forget_cached_command();
  EXPECT_FALSE(state->read_cached_command());
  test::run_task(find_claude_command_cached(state, false));
  EXPECT_EQ(fake.searches, 2);
  // With true as the last argument it searches again although a program is cached.
  test::run_task(find_claude_command_cached(state, true));
  EXPECT_EQ(fake.searches, 3);
  EXPECT_EQ(test::run_task(claude_version(state)), std::optional<std::string>("2.1.358"));

  // Sign-out gives false for this profile with a base_url, even though it names a folder.
  ClaudeProfile keyed;
  keyed.base_url = "http://gw";
  keyed.config_dir = "/x";
  EXPECT_FALSE(test::run_task(sign_out_claude_login(state, keyed)));
}

// A run's program comes from the `claudePath` of the read it was given,
// whatever the settings read now (here: not at all).
TEST(ClaudeProbe, ProgramForAReadAlreadyMade) {
  FakeClaude fake;
  auto deps = fake.deps();
  deps.claude_path_setting = []() -> Result<std::optional<std::string>> {
    return std::unexpected(Error{"not_read", "Could not read models.json."});
  };
  // Records the setting that each search was given, in order, so a cache hit shows as no new
  // entry.
  auto given = std::make_shared<std::vector<std::optional<std::string>>>();
  deps.search = [&fake, given](std::optional<std::string> configured) -> Task<std::optional<ClaudeLocation>> {
    given->push_back(configured);
    // Both searches give the same path; `how` is what tells them apart below.
    co_return ClaudeLocation{fake.program, configured ? "setting" : "path"};
  };
  auto state = std::make_shared<ClaudeProbeState>(deps);
  using Settings = std::vector<std::optional<std::string>>;
  auto found = test::run_task(find_claude_command_for(state, std::string("/opt/claude")));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->how, "setting");
  // The same setting takes the cached program; another one searches again.
  EXPECT_TRUE(test::run_task(find_claude_command_for(state, std::string("/opt/claude"))));
  EXPECT_EQ(*given, (Settings{"/opt/claude"}));
  // No setting is not the same as "/opt/claude", so the cached program is not used and a second
  // search is recorded.
  EXPECT_EQ(test::run_task(find_claude_command_for(state, std::nullopt))->how, "path");
  EXPECT_EQ(*given, (Settings{"/opt/claude", std::nullopt}));
  // The search that reads the settings itself keeps what it had.
  EXPECT_EQ(test::run_task(find_claude_command_cached(state, false))->how, "path");
}

TEST(ClaudeProbe, SmallReaders) {
  EXPECT_EQ(json_object_in_output("note {\"a\":1}\n"), std::optional<Json>(*parse_lenient(R"({"a":1})")));
  // The first brace decides: the text from there on has to parse, so the good object after {bad}
  // is not tried.
  EXPECT_FALSE(json_object_in_output("x {bad} {\"a\":1}"));
  EXPECT_FALSE(json_object_in_output("no brace"));
  struct VersionCase {
    std::string_view output;
    std::optional<std::string> version;
  };
  // A leading v is dropped and the version ends at the space. Text without a three-part number,
  // such as "custom 7.1", comes back trimmed but whole, and blank output gives none.
  for (const auto& c : std::vector<VersionCase>{{"2.1.358 (Claude Code)\n", "2.1.358"},
                                                {"v2.0.10-beta.1 build", "2.0.10-beta.1"},
                                                {"  custom 7.1 \n", "custom 7.1"},
                                                {" \n ", std::nullopt}})
    EXPECT_EQ(parse_version_text(c.output), c.version) << c.output;
  EXPECT_EQ(claude_settings_path({{"HOME", "/h"}}), "/h/.claude/settings.json");
  // CLAUDE_CONFIG_DIR takes the place of the whole .claude folder, so no .claude follows it in the
  // path.
  EXPECT_EQ(claude_settings_path({{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/c"}}), "/c/settings.json");
  // Member b is a number rather than an object, so it is skipped and one entry remains.
  Json config = *parse_lenient(R"({"mcpServers":{"a":{"command":"x"},"b":1}})");
  auto entries = mcp_server_entries(&config);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_TRUE(mcp_server_entries(nullptr).empty());

  ProfileMemo memo;
  int asked = 0;
  ProfileResolver resolve = [&](const std::string& space, const std::string& id) -> std::optional<ClaudeProfile> {
    ++asked;
    if (id != "p") return std::nullopt;
    ClaudeProfile p;
    p.id = space + "/" + id;
    return p;
  };
  // Without a space the resolver is asked for "personal".
  EXPECT_EQ(memo_profile_lookup(memo, resolve, std::nullopt, "p")->id, "personal/p");
  // A miss is remembered like a hit: p and q reach the resolver once each, so the four lookups
  // leave asked at 2.
  EXPECT_FALSE(memo_profile_lookup(memo, resolve, std::nullopt, "q"));
  EXPECT_FALSE(memo_profile_lookup(memo, resolve, std::nullopt, "q"));
  memo_profile_lookup(memo, resolve, std::nullopt, "p");
  EXPECT_EQ(asked, 2);
  // This lookup has no memo and goes straight to the resolver, which makes the third call.
  direct_profile_lookup(resolve, std::string("team"), "p");
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace ax
