// GET /api/commands through the built ax-host: the real claude's list of a
// folder, kept five minutes; the scripted stand-in for the failures (exit 1
// with two lines on standard error, exit 2 silent, an answer for another
// request, a hang past the time limit), an account the space lacks, and no
// claude at all.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "support/node_fake.hpp"
#include "support/running_host.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CommandsHost : public ::testing::Test {
 protected:
  // models.json naming the program, with the test-only variables and the
  // stand-in's script and record.
  void start(const fs::path& program) {
    Json models = Json::object();
    models["claudePath"] = program.string();
    models["claudeEnv"] = Json{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                               {"IS_SANDBOX", "1"},
                               {"CLAUDE_CODE_MAX_RETRIES", "0"},
                               {"FAKE_CLAUDE_SCRIPT", script.string()},
                               {"FAKE_CLAUDE_RECORD", record.string()}};
    fs::create_directories(h.data);
    fs::create_directories(project);
    test::write_text(h.data / "models.json", dump_compact(models));
    ASSERT_TRUE(h.start_host()) << h.host->err();
  }

  void steps(const Json& list) { test::write_text(script, dump_compact(list)); }

  // The answer to GET /api/commands for the folder, with more of the query.
  Json commands(const fs::path& folder, const std::string& more = "", int status = 200) {
    fs::remove(record);
    auto answer = h.call("GET", "/api/commands?folder=" + percent_encode_component(folder.string()) + more);
    EXPECT_EQ(answer.status, status) << dump_compact(answer.body) << h.host->err();
    return answer.body;
  }

  static const Json* named(const Json& answer, std::string_view name) {
    for (const Json& c : answer["commands"])
      if (c["name"] == name) return &c;
    return nullptr;
  }

  test::RunningHost h{test::RunningHost::Later{}};
  fs::path project = h.dir / "project";
  fs::path script = h.dir / "script.json";
  fs::path record = h.dir / "record.json";
};

TEST_F(CommandsHost, RealClaudeListsAFoldersCommandsOnceInFiveMinutes) {
  test::put_text(project / ".claude" / "commands" / "shipit.md",
                 "---\ndescription: Ship the change\nargument-hint: [branch]\n---\nShip it.\n");
  start(test::real_claude_program());
  Json first = commands(project);
  ASSERT_TRUE(first["checkedAt"].is_number_integer()) << dump_compact(first);
  EXPECT_TRUE(first["problem"].is_null()) << dump_compact(first);
  const Json* clear = named(first, "clear");
  ASSERT_NE(clear, nullptr) << dump_compact(first);
  EXPECT_EQ((*clear)["builtin"], true);
  EXPECT_EQ((*clear)["aliases"], Json::parse(R"(["reset","new"])"));
  const Json* shipit = named(first, "shipit");
  ASSERT_NE(shipit, nullptr) << dump_compact(first);
  EXPECT_EQ((*shipit)["builtin"], false);
  EXPECT_EQ((*shipit)["argumentHint"], "[branch]");
  std::vector<std::string> keys;
  for (auto& [k, v] : shipit->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "argumentHint", "aliases", "builtin"}));

  // Again within five minutes, and "fresh" that is not "1": the same list
  // from the cache; a folder given with "~/" is the same folder.
  EXPECT_EQ(commands(project), first);
  EXPECT_EQ(commands(project, "&fresh=true"), first);
  EXPECT_EQ(h.call("GET", "/api/commands?folder=" + percent_encode_component("~/project")).body, first);
  Json again = commands(project, "&fresh=1");
  EXPECT_GT(again["checkedAt"].get<std::int64_t>(), first["checkedAt"].get<std::int64_t>());
  EXPECT_TRUE(again["problem"].is_null());

  Json missing = commands(h.dir / "nowhere");
  EXPECT_EQ(missing, Json::parse(R"({"commands":[],"checkedAt":null,"problem":")" + (h.dir / "nowhere").string() +
                                 R"( is not on this machine."})"));
  Json bad = commands("relative/folder", "", 400);
  EXPECT_EQ(bad["error"], "bad_folder");
  EXPECT_EQ(bad["message"], "Choose a folder on that machine.");
}

TEST_F(CommandsHost, FailuresKeepTheLastGoodListWithTheirProblem) {
  start(test::fakes_dir() / "fake_claude.js");
  const Json listed = Json::parse(R"({"commands":[{"name":"review","description":"Review it","argumentHint":"[file]",)"
                                  R"("aliases":["rv"],"builtin":true},{"name":""},{"name":"mine","builtin":"yes"}]})");
  // Lines before the answer, and an answer for another request, are passed over.
  steps(Json::array({Json{{"out", "warming up"}},
                     Json{{"out", R"({"type":"control_response","response":{"subtype":"success",)"
                                  R"("request_id":"commands_other","response":{"commands":[{"name":"wrong"}]}}})"}},
                     Json{{"control_answer", listed}}}));
  Json good = commands(project);
  const Json expected = Json::parse(
      R"([{"name":"review","description":"Review it","argumentHint":"[file]","aliases":["rv"],"builtin":true},)"
      R"({"name":"mine","description":"","argumentHint":"","aliases":[],"builtin":false}])");
  EXPECT_EQ(good["commands"], expected) << dump_compact(good);
  EXPECT_TRUE(good["problem"].is_null());
  // The run was the six-argument one in the folder, with one request line.
  Json started = Json::parse(test::read_text(record));
  EXPECT_EQ(started["args"],
            Json::parse(R"(["-p","--input-format","stream-json","--output-format","stream-json","--verbose"])"));
  EXPECT_EQ(started["cwd"], fs::canonical(project).string());

  struct Case {
    Json steps;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"([{"err":"Something went wrong\n  Config file is broken  \r\n\n"},{"exit":1}])"),
       "Config file is broken"},
      {Json::parse(R"([{"exit":2}])"), "Claude Code did not list its commands (exit 2)."},
      {Json::parse(R"([{"control_answer":{"commands":[{"name":"wrong"}]},"request_id":"commands_other"}])"),
       "Claude Code did not list its commands (exit 0)."},
      {Json::parse(R"([{"control_answer":{"other":true}}])"), "Claude Code did not list its commands (exit 0)."},
  };
  std::int64_t last = good["checkedAt"].get<std::int64_t>();
  for (const Case& c : cases) {
    steps(c.steps);
    Json failed = commands(project, "&fresh=1");
    EXPECT_EQ(failed["commands"], expected) << dump_compact(c.steps);
    EXPECT_EQ(failed["problem"], c.problem) << dump_compact(c.steps);
    EXPECT_GT(failed["checkedAt"].get<std::int64_t>(), last);
    last = failed["checkedAt"].get<std::int64_t>();
    // The failure is kept like a list: asked again, no run.
    EXPECT_EQ(commands(project), failed);
    EXPECT_FALSE(fs::exists(record));
  }

  // An account the space lacks runs on the usual login: the same
  // configuration, so the same entry, and a run of its own when fresh.
  steps(Json::array({Json{{"control_answer", listed}}}));
  Json usual = commands(project, "&profile=acct:nobody");
  EXPECT_EQ(usual["checkedAt"], last);
  Json fallback = commands(project, "&profile=acct:nobody&fresh=1");
  EXPECT_EQ(fallback["commands"], expected);
  EXPECT_TRUE(fallback["problem"].is_null());
  EXPECT_TRUE(fs::exists(record));

  // A folder that is not there starts nothing.
  Json missing = commands(h.dir / "gone");
  EXPECT_TRUE(missing["checkedAt"].is_null());
  EXPECT_EQ(missing["problem"], (h.dir / "gone").string() + " is not on this machine.");
  EXPECT_FALSE(fs::exists(record));

  // A claude that never answers is ended after 30 s, the list kept.
  steps(Json::parse(R"([{"hang":true}])"));
  auto began = std::chrono::steady_clock::now();
  Json slow = commands(project, "&fresh=1");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 29s);
  EXPECT_EQ(slow["problem"], "Claude Code did not answer in time.");
  EXPECT_EQ(slow["commands"], expected);
  pid_t pid = Json::parse(test::read_text(record))["pid"].get<pid_t>();
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
}

TEST_F(CommandsHost, NoClaudeIsRefusedAfterTheFolderCheck) {
  start(h.dir / "no-claude-here");
  Json refused = commands(project, "", 409);
  EXPECT_EQ(refused, Json::parse(R"({"error":"claude_not_found","message":"Claude Code wasn't found on this )"
                                 R"(computer. Install it, or set its path in Settings → Models."})"));
  EXPECT_EQ(commands(project, "&profile=acct:nobody", 409)["error"], "claude_not_found");
  EXPECT_TRUE(commands(h.dir / "gone")["checkedAt"].is_null());
}

}  // namespace
}  // namespace ax
