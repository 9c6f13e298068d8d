// The aws_run tool against a run played by the test, which is also the
// person's screen: its refusals in order, the approval the person sees,
// the notice of a declined command, and an approved command whose output
// never shows the write role's secrets.
#include "aws_run/aws_run_tool.hpp"

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "connectors/run_aws.hpp"
#include "runner/live_mcp.hpp"
#include "runner/run_control.hpp"
#include "runner/runner_fixture.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// Tool lists this as its first base, so the temporary directory exists before the QueueRun
// constructor is handed its path. Bases are built in the order they are listed and members come
// after them, so a member of Tool would come too late.
struct Folder {
  test::TempDir folder;
};

// The test thread plays the person here: call() starts the tool in the background, approval() and
// ask() wait for what it sends out, and text() collects the end result. The events stay in one log
// for the life of the object, so their numbers run on from one command to the next.
struct Tool : Folder, test::QueueRun {
  static SessionRunConfig config(const std::filesystem::path& cwd) {
    SessionRunConfig cfg;
    cfg.key = "0b7a6f1e-0000-4000-8000-000000000004";
    cfg.cwd = cwd;
    cfg.agent = {"claude", "default", "default", "default"};
    cfg.editor = {"dev-1", "Laptop", 5};
    // KEEP has to reach the command while the Claude settings and the old AWS values must not; the
    // approved command prints its environment so that both can be checked.
    cfg.environment = {{"PATH", "/usr/bin:/bin"},      {"ANTHROPIC_API_KEY", "sk-ant"},
                       {"CLAUDE_CODE_X", "1"},         {"AWS_PROFILE", "prod"},
                       {"AWS_ACCESS_KEY_ID", "AKIAOLD"}, {"KEEP", "kept"}};
    return cfg;
  }
  explicit Tool(std::vector<RunAwsConnection> connections) : QueueRun(config(folder.path()), kRunIdle) {
    {
      // The inner block ends the lock before set_session_aws_entries is called, so that call does
      // not run with mcp_mutex held.
      std::lock_guard lock(run->mcp_mutex);
      run->mcp.run_token = "run-token-tool";
    }
    Json entries = Json::array();
    for (const auto& c : connections) entries.push_back(run_aws_connection_json(c));
    set_session_aws_entries(*run, entries);
  }
  // Returns a future instead of waiting, because a call that needs approval cannot finish until
  // the same test thread has answered it.
  std::future<Json> call(Json args) { return spawn(run_aws_tool_call(std::move(args), run, "Laptop")); }
  // Puts "error: " in front of a result marked isError, so one string comparison checks both the
  // kind of result and its words. It takes the value out of the future, so use it once for each
  // call.
  static std::string text(std::future<Json>& f) {
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    Json r = f.get();
    return (r.value("isError", false) ? "error: " : "") + r["content"][0]["text"].get<std::string>();
  }
  // Counts from 1 over the whole log. A null value means that fewer than n approvals came within
  // 20 seconds.
  Json approval(std::size_t n) {
    if (!log.wait_count("approval", n, 20s)) return Json();
    return log.of_kind("approval").at(n - 1)["approval"];
  }
  // Finds the n-th ask whose op is aws_credentials, counting from 1 and passing over other asks.
  // It is null if none came in 20 seconds.
  Json ask(std::size_t n) {
    Json found;
    test::poll_until([&] {
      // The count starts again on each poll because the loop reads the log from its beginning; a
      // count kept between polls would add the same events twice.
      std::size_t count = 0;
      for (const auto& e : log.of_kind("ask"))
        if (e.value("op", "") == "aws_credentials" && ++count == n) found = e;
      return !found.is_null();
    }, 20s);
    return found;
  }
};

RunAwsConnection conn(std::string name, bool write, std::string label = {}) {
  RunAwsConnection c;
  c.name = std::move(name);
  // The last digit is the length of the name: prod gives 4, dev 3 and stage 5. Two names of equal
  // length would share one id, so keep the lengths different within a session.
  c.connection = "cn_00000000000000b" + std::to_string(c.name.size() % 10);
  c.region = "eu-west-1";
  c.label = std::move(label);
  c.write_role = write;
  return c;
}

TEST(AwsRunTool, RefusalsComeBeforeAnythingRuns) {
  {
    Tool none({});
    auto r = none.call(Json{{"command", "aws s3 ls"}});
    EXPECT_EQ(Tool::text(r),
              "error: This session has no AWS connection on. The person connects AWS in Settings → This team → "
              "Connections, and turns it on in this session's Connections….");
  }
  Tool t({conn("prod", true), conn("dev", false), conn("stage", true)});
  std::string three_byte;
  // The euro sign takes three bytes in UTF-8, so this is 3000 signs but 9000 bytes. Its refusal
  // below shows that the limit of 8000 is counted in bytes.
  for (int i = 0; i < 3000; ++i) three_byte += "€";
  struct Case {
    Json args;
    std::string text;
  } cases[] = {
      {Json{{"command", "   "}}, "error: Give the command."},
      {Json::object(), "error: Give the command."},
      {Json{{"command", std::string(8001, 'x')}}, "error: The command is at most 8000 characters."},
      {Json{{"command", three_byte}}, "error: The command is at most 8000 characters."},
      {Json{{"command", "aws s3 ls"}}, "error: Name the connection: prod, stage."},
      {Json{{"command", "aws s3 ls"}, {"connection", "nope"}}, "error: This session has no AWS connection called nope."},
      {Json{{"command", "aws s3 ls"}, {"connection", "dev"}},
       "error: dev has no write role: use the AWS CLI with its profile dev for what its role allows."},
      {Json{{"command", "aws s3 ls"}, {"connection", "prod"}, {"cwd", "missing"}},
       "error: There is no folder at " + (t.folder / "missing").string() + "."},
  };
  // The cases go one check further as they proceed: the command's text, its length, the choice of
  // connection, its write role, then the folder. With no connection named, the refusal offers prod
  // and stage but leaves out dev, which cannot write.
  for (Case& c : cases) {
    auto r = t.call(c.args);
    EXPECT_EQ(Tool::text(r), c.text) << c.args.dump();
  }
  // The results have all been collected by now, so empty logs mean that none of these refusals
  // troubled the person or asked for credentials.
  EXPECT_TRUE(t.log.of_kind("approval").empty());
  EXPECT_TRUE(t.log.of_kind("ask").empty());
  // A session with connections but no writable one gets its own explanation, not the request to
  // name a connection.
  Tool readers({conn("dev", false)});
  auto r = readers.call(Json{{"command", "aws s3 ls"}});
  EXPECT_EQ(Tool::text(r),
            "error: None of this session's AWS connections has a write role: what they can do is their read-only "
            "role's (use the AWS CLI as usual). Ask the person to set up a write role on the connection if a change "
            "is needed.");
}

TEST(AwsRunTool, TheApprovalAndADeclinedCommand) {
  Tool t({conn("prod", true, "Production")});
  std::filesystem::create_directories(t.folder / "sub");
  // No connection is given: prod is the sole one with a write role, so the tool picks it and the
  // approval's input below names it.
  auto r = t.call(Json{{"command", "aws s3 rm s3://b/k"}, {"cwd", "sub"}});
  Json a = t.approval(1);
  EXPECT_EQ(a["tool"], "An AWS command with prod's write role");
  EXPECT_EQ(a["toolName"], "mcp__pcst__aws_run");
  EXPECT_EQ(a["input"], Json::parse(R"({"command":"aws s3 rm s3://b/k","connection":"prod","cwd":"sub"})"));
  // The description uses the label, Production, whereas the title above uses the name, prod.
  EXPECT_EQ(a["description"],
            "Runs on Laptop with the write role of Production in its environment (short-lived credentials for this "
            "command). The write role's own permissions are the limit: allow only a command you trust.");
  EXPECT_EQ(a["suggestions"], Json::array());
  // The call stays open until this answer arrives, and the answer is matched to it by the
  // approval's id.
  ASSERT_TRUE(answer_claude_permission_prompt(*t.run, a["id"].get<std::string>(), "deny", std::nullopt));
  EXPECT_EQ(Tool::text(r), "error: The person declined this command: it did not run, and no credentials were issued.");
  // The notice uses the same op as a request for credentials, with declined set. It is the first
  // of that op in the log, so no credentials were requested before it, and the call ended without
  // an answer to it.
  Json notice = t.ask(1);
  EXPECT_EQ(notice["args"],
            Json::parse(R"({"server":"prod","connection":")" + conn("prod", true).connection +
                        R"(","write":true,"declined":true})"));
}

TEST(AwsRunTool, AnApprovedCommandRunsWithTheWriteRoleAndItsSecretsMasked) {
  Tool t({conn("prod", true)});
  // Printing the environment turns the command's output into a record of exactly what the command
  // was given.
  auto r = t.call(Json{{"command", "env | sort"}, {"timeout", 0}});
  Json a = t.approval(1);
  // A call without cwd is shown to the person as the session's own folder.
  EXPECT_EQ(a["input"]["cwd"], ".");
  ASSERT_TRUE(answer_claude_permission_prompt(*t.run, a["id"].get<std::string>(), "always", std::nullopt));
  Json ask = t.ask(1);
  EXPECT_EQ(ask["args"]["write"], true);
  // The expiry is 900000 ms ahead, which is 15 minutes. Slightly less is left when the command
  // ends, yet the closing line checked below still has to say 15.
  Json creds{{"accessKeyId", "ASIAWRITEROLE0000"},
             {"secretAccessKey", "write-secret-value-0123"},
             {"sessionToken", "write-session-token-0123"},
             {"expiration", now_ms() + 900000}};
  deliver_ask_answer(*t.run, Json{{"t", "answer"}, {"id", ask["id"]}, {"result", {{"credentials", creds}}}});
  const std::string out = Tool::text(r);
  EXPECT_FALSE(out.starts_with("error: ")) << out;
  // The access key id stays readable; the secret key and the session token are replaced by a mark
  // that names their variable.
  EXPECT_NE(out.find("AWS_ACCESS_KEY_ID=ASIAWRITEROLE0000"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_SECRET_ACCESS_KEY=[secret AWS_SECRET_ACCESS_KEY]"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_SESSION_TOKEN=[secret AWS_SESSION_TOKEN]"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_REGION=eu-west-1"), std::string::npos) << out;
  EXPECT_NE(out.find("KEEP=kept"), std::string::npos) << out;
  // AKIAOLD is looked for by value, since the variable that held it is rightly present with the
  // new key id.
  for (const char* gone : {"write-secret-value-0123", "write-session-token-0123", "ANTHROPIC_API_KEY", "CLAUDE_CODE_X",
                           "AWS_PROFILE", "AKIAOLD"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
  EXPECT_TRUE(out.ends_with("\n\n(ran with prod's write role; its credentials end within 15 minutes)")) << out;

  // "always" is for this command only: the next one asks again.
  auto next = t.call(Json{{"command", "true"}});
  // Had "always" been remembered, no second approval would come, and approval() would return null
  // after its 20 seconds. The assertion then stops the test before the id is read.
  Json again = t.approval(2);
  ASSERT_FALSE(again.is_null());
  ASSERT_TRUE(answer_claude_permission_prompt(*t.run, again["id"].get<std::string>(), "deny", std::nullopt));
  EXPECT_TRUE(Tool::text(next).starts_with("error: The person declined"));
}

}  // namespace
}  // namespace ax
