#include "mcp_manage/claude_mcp_run.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using test::TempDir;

// A run of the scripted stand-in for claude with the given steps.
struct FakeRun {
  TempDir dir;
  ClaudeMcpRun run;

  explicit FakeRun(std::string_view steps) {
    test::write_text(dir / "steps.json", steps);
    run.claude = (test::fakes_dir() / "fake_claude.js").string();
    run.args = {"mcp", "remove", "-s", "user", "files"};
    // The child gets exactly these variables, so PATH has to be passed on by hand. The fallback
    // avoids building a string from a null pointer.
    run.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
               {"FAKE_CLAUDE_SCRIPT", (dir / "steps.json").string()},
               {"FAKE_CLAUDE_RECORD", (dir / "record.json").string()}};
    run.time_limit_ms = 60000;
  }
  std::expected<ClaudeMcpOutput, std::string> go() { return test::run_task(run_claude_mcp(run)); }
};

TEST(ClaudeRunFailureText, PicksTheMeaningfulLine) {
  struct Case {
    ClaudeMcpOutput out;
    std::string text;
  };
  // An error line beats ordinary output: "Starting" gives way to "it failed". JSON and "File
  // modified" lines are skipped, which can leave just the exit code, and a long key is masked.
  const std::vector<Case> cases = {
      {{"", "Error: No MCP server found with name: files\n", 1, false}, "No MCP server found with name: files"},
      {{"File modified: /h/.claude.json\n{\n  \"a\": 1\n}\n", "", 1, false}, "Claude Code exited 1."},
      {{"", "", std::nullopt, false}, "Claude Code exited by a signal."},
      {{"Removing server\nDone\n", "", 3, false}, "Removing server"},
      {{"", "\"files\" doesn't use OAuth — there are no stored credentials to clear.\n", 1, false},
       "\"files\" doesn't use OAuth — there are no stored credentials to clear."},
      {{"{\n  \"type\": \"stdio\",\n  \"command\": \"x\"\n}\n", "", 2, false}, "Claude Code exited 2."},
      {{"Starting\n", "\x1b[31mERROR: it failed\x1b[0m\r\n", 1, false}, "it failed"},
      {{"", "Invalid key a1b2c3d4e5f6g7h8i9j0k1l2m3n4\n", 1, false}, "Invalid key ••••••"},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_run_failure_text(c.out), c.text) << c.text;
}

TEST(RunClaudeMcp, ExitCodesSignalsAndTheExactEnvironment) {
  {
    FakeRun f(R"([{"err":"\u001b[31mError: No MCP server found with name: files\u001b[0m\r\n"},{"exit":1}])");
    // A folder that doesn't exist does not stop the run; it starts in some other directory.
    f.run.folder = f.dir / "missing";
    auto out = f.go();
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->code, 1);
    EXPECT_EQ(claude_run_failure_text(*out), "No MCP server found with name: files");
    Json record = Json::parse(test::read_text(f.dir / "record.json"));
    EXPECT_EQ(record["args"], Json::parse(R"(["mcp","remove","-s","user","files"])"));
    EXPECT_FALSE(record["env"].contains("HOME"));  // nothing of the host's own environment
    EXPECT_NE(record["cwd"].get<std::string>(), (f.dir / "missing").string());
  }
  {
    FakeRun f(R"([{"signal":"SIGKILL"}])");
    auto out = f.go();
    ASSERT_TRUE(out) << out.error();
    // A process ended by a signal has no exit code, so `code` is empty rather than zero.
    EXPECT_FALSE(out->code.has_value());
    EXPECT_EQ(claude_run_failure_text(*out), "Claude Code exited by a signal.");
  }
  {
    FakeRun f(R"([{"out":"ok"},{"exit":0}])");
    f.run.folder = f.dir.path();
    auto out = f.go();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(Json::parse(test::read_text(f.dir / "record.json"))["cwd"].get<std::string>(), f.dir.path().string());
  }
}

TEST(RunClaudeMcp, AHangIsEndedAtItsLimitAndAMissingProgramIsSaid) {
  FakeRun f(R"([{"hang":true}])");
  // 1500 ms is worded as 2 seconds in the message.
  f.run.time_limit_ms = 1500;
  auto out = f.go();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Claude Code did not finish within 2 seconds.");

  f.run.claude = (f.dir / "no-such-claude").string();
  auto missing = f.go();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Claude Code could not be started: ")) << missing.error();
}

}  // namespace
}  // namespace ax
