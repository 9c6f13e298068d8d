/*
 * Checks how the claude command is found and what is made of its failures, mostly by running real
 * scripts in temporary home folders. A search weighs known install locations and PATH by the
 * version each candidate prints, and can ask login shells; the answer's how field tells which way
 * it was found. A configured path stands apart from that search. The remaining tests cover the
 * time limits on child runs, the PATH given to the child, the sorting of error texts into codes,
 * and the reading of version numbers.
 */
#include "claude/claude_finder.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A stand-in `claude` that answers --version with `version` and notes each
// run in `log` (when given).
void make_claude(const fs::path& file, const std::string& version, const fs::path& log = {}) {
  fs::create_directories(file.parent_path());
  std::string body = "#!/bin/sh\n";
  if (!log.empty()) body += "echo run >> '" + log.string() + "'\n";
  // An empty version makes a program that exits with 3 and prints nothing, for the candidates
  // whose version can't be read.
  body += version.empty() ? "exit 3\n" : "echo '" + version + " (Claude Code)'\n";
  // The mode is set after writing because a file without the execute bit doesn't count as a
  // command, as the test of the configured path shows.
  test::write_text(file, body);
  ::chmod(file.c_str(), 0755);
}

// Both the install locations and PATH lie below the given home, so a claude installed on the
// machine isn't picked up. No shells are set; tests that need them fill in the list themselves.
ClaudeSearch home_search(const fs::path& home) {
  ClaudeSearch s;
  s.env = {{"HOME", home.string()}, {"PATH", (home / "bin").string()}};
  s.locations = claude_install_locations(home.string(), true);
  return s;
}

std::optional<ClaudeLocation> search(const ClaudeSearch& s) { return test::run_task(search_claude_command(s)); }

TEST(FindClaude, NewerVersionWinsByNumbersNotText) {
  TempDir t;
  // Compared as text, 2.0.9 would come after 2.0.10. Compared number by number, 10 beats 9.
  make_claude(t / ".local/bin/claude", "2.0.9");
  make_claude(t / ".claude/local/claude", "2.0.10");
  auto found = search(home_search(t.path()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (t / ".claude/local/claude").string());
  EXPECT_EQ(found->how, "probe");
}

TEST(FindClaude, TiesKeepTheEarlierAndPathLosesTies) {
  TempDir t;
  make_claude(t / ".npm-global/bin/claude", "1.2.0");
  make_claude(t / ".bun/bin/claude", "1.2.0");
  make_claude(t / "bin/claude", "1.2.0");
  auto found = search(home_search(t.path()));
  ASSERT_TRUE(found);
  // All three print 1.2.0, so the order of the search decides: the .npm-global location comes
  // before .bun, and both before PATH.
  EXPECT_EQ(found->path, (t / ".npm-global/bin/claude").string());

  // Rewriting the first one as 1.2 takes it out of the tie, because the longer list of numbers
  // wins when the shared part is equal. The .bun copy then still beats the equal one on PATH.
  make_claude(t / ".npm-global/bin/claude", "1.2");  // 1.2.0 is greater than 1.2
  found = search(home_search(t.path()));
  EXPECT_EQ(found->path, (t / ".bun/bin/claude").string());
}

TEST(FindClaude, PathHitIsUsedWhenItIsNewer) {
  TempDir t;
  make_claude(t / ".local/bin/claude", "2.0.1");
  make_claude(t / "bin/claude", "2.1.0");
  auto found = search(home_search(t.path()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (t / "bin/claude").string());
  EXPECT_EQ(found->how, "path");
}

TEST(FindClaude, LinkedInstallCountsOnce) {
  TempDir t;
  // The log gets a line for each run, which is how the test can tell that the link and its target
  // were treated as one program.
  make_claude(t / "bin/claude", "2.0.5", t / "runs.log");
  fs::create_directories(t / ".local/bin");
  fs::create_symlink(t / "bin/claude", t / ".local/bin/claude");
  auto found = search(home_search(t.path()));
  ASSERT_TRUE(found);
  // The link's own path is returned, not the file it leads to, because the install location is
  // looked at before PATH.
  EXPECT_EQ(found->path, (t / ".local/bin/claude").string());
  EXPECT_EQ(found->how, "probe");
  EXPECT_EQ(test::read_text(t / "runs.log"), "run\n");  // one --version run only
}

TEST(FindClaude, WithoutAnyVersionTheFirstCandidateWins) {
  TempDir t;
  // Neither candidate gives a version, yet the search still answers, with the earlier location. A
  // missing version is no reason to report that claude isn't installed.
  make_claude(t / ".bun/bin/claude", "");
  make_claude(t / ".volta/bin/claude", "");
  auto found = search(home_search(t.path()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (t / ".bun/bin/claude").string());
}

// The first candidate's --version hangs for ten minutes: a search that
// ends at all cut it at its limit.
TEST(FindClaude, AHangingVersionRunIsCutAtItsLimit) {
  TempDir t;
  fs::create_directories(t / ".local/bin");
  test::write_text(t / ".local/bin/claude", "#!/bin/sh\nsleep 600\n");
  ::chmod((t / ".local/bin/claude").c_str(), 0755);
  make_claude(t / ".bun/bin/claude", "1.0.0");
  auto s = home_search(t.path());
  // The short limit keeps the test quick. The candidate that was cut has no version, so the later
  // one with 1.0.0 wins.
  s.version_limit = std::chrono::milliseconds(300);
  auto found = search(s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (t / ".bun/bin/claude").string());
}

TEST(FindClaude, NothingAndNoShellsGivesNothing) {
  TempDir t;
  EXPECT_FALSE(search(home_search(t.path())));
}

TEST(FindClaude, ConfiguredPathWinsAndIsNeverReplacedBySearch) {
  TempDir t;
  make_claude(t / "mine/claude", "1.0.0");
  auto found = test::run_task(find_claude_command((t / "mine/claude").string()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->how, "setting");
  // The file exists but has no execute bit. Like the missing path below, it gives nothing, and the
  // search doesn't step in for a setting that fails.
  test::write_text(t / "plain", "not a program");
  EXPECT_FALSE(test::run_task(find_claude_command((t / "plain").string())));
  EXPECT_FALSE(test::run_task(find_claude_command((t / "missing").string())));
}

// The login shells are real bash runs with a home folder of the test's own.
TEST(FindClaude, LoginShellGreetingThenPath) {
  TempDir t;
  make_claude(t / "tools/claude", "1.0.0");
  // The greeting is printed before the answer of command -v, so the output has to be searched for
  // a line that holds a path and can't be taken whole.
  test::write_text(t / ".bash_profile", "echo 'Welcome back'\nexport PATH=\"$HOME/tools:$PATH\"\n");
  ClaudeSearch s;
  s.env = {{"HOME", t.path().string()}};
  // HOME is passed through env so that bash reads the profile in the test's folder and not the
  // real user's.
  s.shells = {{"env", {"HOME=" + t.path().string(), "bash", "-lc", "command -v claude"}}};
  auto found = search(s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (t / "tools/claude").string());
  EXPECT_EQ(found->how, "shell");
}

TEST(FindClaude, LoginShellAliasWithTildeAndOption) {
  TempDir t;
  make_claude(t / "tools/claude", "1.0.0");
  // Inside double quotes bash leaves the tilde alone, so the alias is reported with “~”. The
  // search has to put in the home folder itself and cut off the option after the path.
  test::write_text(t / ".bash_profile", "echo hello\nalias claude=\"~/tools/claude --flag\"\n");
  ClaudeSearch s;
  s.env = {{"HOME", t.path().string()}};
  // The first shell answers only with its greeting; the interactive one
  // reports the alias.
  s.shells = {{"env", {"HOME=" + t.path().string(), "bash", "-lc", "command -v claude"}},
              {"env", {"HOME=" + t.path().string(), "bash", "-lic", "command -v claude"}}};
  auto found = search(s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (t / "tools/claude").string());
}

TEST(FindClaude, ShellOutputLines) {
  TempDir t;
  // The file has to exist, because a path in the output is accepted only if something is there;
  // /no/such/claude below gives nothing.
  make_claude(t / "c", "1.0.0");
  const std::string home = t.path().string();
  // A bare name is what a shell prints for a function or builtin. It holds no path, so it is no
  // answer.
  EXPECT_EQ(claude_path_from_shell_output("claude\n", home), std::nullopt);
  // The greeting line is passed over, and the carriage return at the end is not taken as part of
  // the path.
  EXPECT_EQ(claude_path_from_shell_output("hi\n" + home + "/c\r\n", home), home + "/c");
  EXPECT_EQ(claude_path_from_shell_output("alias claude='~/c -x'", home), home + "/c");
  // Some shells print an alias without the word alias in front, and either kind of quotation mark
  // is taken off.
  EXPECT_EQ(claude_path_from_shell_output("claude=\"" + home + "/c\"", home), home + "/c");
  EXPECT_EQ(claude_path_from_shell_output("alias other='x'\n/no/such/claude", home), std::nullopt);
}

// The shells would run ten minutes: a run that ends at all was cut at its
// limit.
TEST(FindClaude, ShellRunPastItsLimitKeepsWhatItPrinted) {
  // Being cut is not a failure by itself: what had been printed by then is returned. Nothing comes
  // back if the program printed nothing before the limit, or could not be started.
  auto out = test::run_task(
      run_shell_capture({"sh", {"-c", "echo early; sleep 600"}}, std::chrono::milliseconds(300)));
  EXPECT_EQ(out, std::optional<std::string>("early\n"));
  EXPECT_EQ(test::run_task(run_shell_capture({"sh", {"-c", "sleep 600"}}, std::chrono::milliseconds(200))),
            std::nullopt);
  EXPECT_EQ(test::run_task(run_shell_capture({"/no/such/shell", {}})), std::nullopt);
}

TEST(FindClaude, LoginShellPathBetweenMarkers) {
  TempDir t;
  // The script ignores its arguments and prints a marked PATH after some noise. Only the part
  // between the two markers is returned, and output without markers, as from quiet below, gives
  // nothing.
  test::write_text(t / "shell", "#!/bin/sh\necho noise\nprintf '__VQ_PATH__/a:/b__VQ_END__'\n");
  ::chmod((t / "shell").c_str(), 0755);
  EXPECT_EQ(test::run_task(ask_login_shell_path((t / "shell").string())), std::optional<std::string>("/a:/b"));
  test::write_text(t / "quiet", "#!/bin/sh\necho nothing useful\n");
  ::chmod((t / "quiet").c_str(), 0755);
  EXPECT_EQ(test::run_task(ask_login_shell_path((t / "quiet").string())), std::nullopt);
}

TEST(FindClaude, RunWithTimeoutOfAMissingProgram) {
  // A program that can't be started is reported in the result, with the system's own reason in
  // message, and not thrown.
  auto r = test::run_task(run_with_timeout(std::chrono::seconds(5), "/no/such/program", {}, {}));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("No such file"), std::string::npos) << r.message;
}

TEST(ChildPath, OrderAndDuplicates) {
  // /opt/homebrew/bin comes from the command's own folder and so is missing from its usual place
  // further on, where /usr/local/bin follows .local/bin directly.
  EXPECT_EQ(claude_child_path("/opt/homebrew/bin/claude", std::nullopt, "/usr/bin:/bin", "/home/p"),
            "/opt/homebrew/bin:/usr/bin:/bin:/home/p/.local/bin:/usr/local/bin:/usr/sbin:/sbin");
  // A bare “claude” has no folder to put first. The empty part of “/x::/y” is dropped and the
  // host's /x is not repeated. split_path_list itself keeps empty parts, as the lines below show,
  // so the dropping happens in claude_child_path.
  EXPECT_EQ(claude_child_path("claude", std::string("/x::/y"), "/x", "/h"),
            "/x:/y:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(split_path_list("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_EQ(split_path_list(""), (std::vector<std::string>{""}));
}

TEST(ClassifyFailure, Table) {
  // Three kinds of profile: the usual login, one with a base_url and one with its own config
  // folder. The same error text can lead to a different code for each.
  ClaudeProfile usual = usual_login_profile();
  ClaudeProfile endpoint;
  endpoint.id = "p1";
  endpoint.label = "Gateway";
  endpoint.base_url = "http://127.0.0.1:9";
  ClaudeProfile account;
  account.id = "work";
  account.label = "Work";
  account.config_dir = "/tmp/work-claude";
  struct Case {
    std::string text;
    const ClaudeProfile* profile;
    std::optional<std::string_view> hint;
    std::optional<std::string> code;
  };
  // A 401 means a refused key for the endpoint and a signed-out account for the account profile,
  // but gets no code for the usual login. There an expired token is classified and a revoked one
  // isn't. The hint ENOENT is enough by itself, whatever the text says.
  const Case cases[] = {
      {"Error: spawn /x/claude ENOENT", &usual, std::nullopt, "claude_not_found"},
      {"anything", &usual, "ENOENT", "claude_not_found"},
      {"error: unknown option '--permission-prompts'", &usual, std::nullopt, "claude_outdated"},
      {"API Error: 401 nope", &endpoint, std::nullopt, "key_refused"},
      {"Forbidden", &endpoint, std::nullopt, "key_refused"},
      {"API Error: 401 nope", &account, std::nullopt, "account_signed_out"},
      {"API Error: 401 nope", &usual, std::nullopt, std::nullopt},
      {"OAuth token has been revoked", &account, std::nullopt, "account_signed_out"},
      {"OAuth token has been revoked", &usual, std::nullopt, std::nullopt},
      {"OAuth token has expired", &usual, std::nullopt, "not_signed_in"},
      {"Not logged in · Please run /login", &usual, std::nullopt, "not_signed_in"},
      {"authentication_failed Invalid API key · Fix external API key", &endpoint, std::nullopt, "key_refused"},
      {"something else broke", &endpoint, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = classify_claude_failure(c.text, *c.profile, c.hint);
    // No failure recognised is compared as an empty optional, so the cases that expect no code are
    // checked too.
    EXPECT_EQ(f ? std::optional<std::string>(f->code) : std::nullopt, c.code) << c.text;
  }
  auto outdated = classify_claude_failure("error: unknown option '--permission-prompts'", usual, std::nullopt);
  EXPECT_NE(outdated->message.find("(it doesn't know --permission-prompts)"), std::string::npos);
  // The messages use the profile's label, Gateway or Work, not its id, and a bare “401” is enough
  // to be recognised.
  EXPECT_EQ(classify_claude_failure("401", endpoint, std::nullopt)->message,
            "Gateway refused the key — check it in Settings → Models.");
  EXPECT_EQ(classify_claude_failure("401", account, std::nullopt)->message,
            "The Work account isn't signed in on this machine — Sign in in Settings → Models.");
}

TEST(Versions, Parse) {
  EXPECT_EQ(parse_version_numbers("2.1.358 (Claude Code)"), (std::vector<std::uint64_t>{2, 1, 358}));
  EXPECT_EQ(parse_version_numbers("v1.2"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(parse_version_numbers("no version"), std::nullopt);
  // The first number has 23 digits and doesn't fit into 64 bits, whose largest value has 20. It is
  // left out and not cut down to a wrong value, so only the 4 remains.
  EXPECT_EQ(parse_version_numbers("99999999999999999999999.4"), (std::vector<std::uint64_t>{4}));
}

}  // namespace
}  // namespace ax
