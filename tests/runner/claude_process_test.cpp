#include "runner/claude_process.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/encoding.hpp"
#include "procs/run_marks.hpp"
#include "procs/runs_record.hpp"
#include "runner_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A run of the scripted stand-in `claude` with the given steps.
struct FakeRun {
  test::IoThreads io;
  test::TempDir dir;
  std::shared_ptr<SessionRun> run;
  test::EventLog log;
  std::vector<std::string> forgotten;

  explicit FakeRun(const Json& steps, std::string program = {}) {
    test::write_text(dir / "script.json", dump_compact(steps));
    fs::create_directories(dir / "work");
    SessionRunConfig cfg;
    cfg.key = "s1";
    cfg.cwd = (dir / "work").string();
    cfg.claude_path = program.empty() ? (test::fakes_dir() / "fake_claude.js").string() : program;
    cfg.agent = {"claude", "default", "default", "bypassPermissions"};
    cfg.environment = {{"PATH", read_env("PATH").value_or("/usr/bin:/bin")},
                       {"FAKE_CLAUDE_SCRIPT", (dir / "script.json").string()},
                       {"FAKE_CLAUDE_RECORD", (dir / "record.json").string()}};
    cfg.forget_command = [this](std::string code) { forgotten.push_back(code); };
    cfg.run_dir = dir / "run";
    run = make_session_run(io.executor(), cfg);
    log.attach(*run);
  }
  void start() { start_claude_run(run); }
  bool ended(std::chrono::milliseconds limit = 20s) {
    return run->exited.get() || test::wait_run_exited(io, *run, limit);
  }
  std::vector<Json> errors() { return log.of_kind("error"); }
};

Json steps(std::string_view text) { return Json::parse(text); }

TEST(ClaudeProcess, ExitWithStderrGivesItsLastLines) {
  FakeRun f(steps(R"([{"err":"a\nb\nc\nd\n"},{"exit":1}])"));
  f.start();
  ASSERT_TRUE(f.ended());
  auto errors = f.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(dump_compact(errors[0]), R"({"t":"error","message":"b\nc\nd"})");
  auto outcome = f.run->start_outcome.get();
  EXPECT_EQ(outcome.kind, StartOutcome::failed);
  EXPECT_EQ(outcome.message, "claude exited (1): d");
  auto states = f.log.of_kind("state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["state"], "idle");
  EXPECT_EQ(states[1]["state"], "exited");
}

TEST(ClaudeProcess, ExitMessages) {
  struct Case {
    const char* steps;
    const char* message;
    std::size_t errors;
  };
  const std::string long_line(400, 'y');
  const std::string long_steps = R"([{"err":")" + long_line + R"("},{"exit":3}])";
  const Case cases[] = {
      {R"([{"out":"{\"type\":\"fake\"}"},{"exit":0}])", "claude exited (0)", 0},
      {R"([{"exit":2}])", "claude exited (2)", 0},
      {R"([{"signal":"SIGKILL"}])", "claude exited (signal)", 0},
      {R"([{"err":"oops\n"},{"signal":"SIGKILL"}])", "claude exited (signal): oops", 0},
      {R"([{"err":"error: unknown option '--permission-prompts'\n"},{"exit":1}])",
       "This Claude Code is too old for Pelorcast (it doesn't know --permission-prompts). Update it — run `claude "
       "update` in Terminal — or set the path of a newer one in Settings → Models.",
       1},
  };
  for (const auto& c : cases) {
    FakeRun f(steps(c.steps));
    f.start();
    ASSERT_TRUE(f.ended()) << c.steps;
    EXPECT_EQ(f.run->start_outcome.get().message, c.message) << c.steps;
    EXPECT_EQ(f.errors().size(), c.errors) << c.steps;
  }
  FakeRun f(steps(long_steps));
  f.start();
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.run->start_outcome.get().message, "claude exited (3): " + std::string(300, 'y'));
}

TEST(ClaudeProcess, StderrTailKeepsTheLastBytesOnCharacterStarts) {
  FakeRun ascii(Json::array({Json{{"err", std::string(10000, 'x')}}, Json{{"exit", 1}}}));
  ascii.start();
  ASSERT_TRUE(ascii.ended());
  EXPECT_EQ(ascii.errors().at(0)["message"].get<std::string>().size(), 4000u);

  // 4002 bytes, read at once; the cut at byte 2 falls inside a character.
  std::string wide = "a";
  for (int i = 0; i < 2000; ++i) wide += "é";
  wide += "b";
  FakeRun utf8(Json::array({Json{{"err", wide}}, Json{{"exit", 1}}}));
  utf8.start();
  ASSERT_TRUE(utf8.ended());
  EXPECT_EQ(utf8.errors().at(0)["message"].get<std::string>().size(), 3999u);
}

TEST(ClaudeProcess, MissingProgramIsNotFound) {
  FakeRun f(Json::array(), "/no/such/claude");
  f.start();
  ASSERT_TRUE(f.ended(1s));
  auto states = f.log.of_kind("state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["state"], "idle");
  EXPECT_EQ(states[1]["state"], "exited");
  auto errors = f.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "claude_not_found");
  EXPECT_EQ(f.forgotten, (std::vector<std::string>{"ENOENT"}));
  auto outcome = f.run->start_outcome.get();
  EXPECT_EQ(outcome.code, std::optional<std::string>("claude_not_found"));
  EXPECT_EQ(feed_session_message(*f.run, "hi", {}).error().message,
            "This session stopped. Take over again to continue it.");
}

TEST(ClaudeProcess, ProgramThatMayNotRun) {
  test::TempDir t;
  test::write_text(t / "claude", "#!/bin/sh\n");
  ::chmod((t / "claude").c_str(), 0644);
  FakeRun f(Json::array(), (t / "claude").string());
  f.start();
  ASSERT_TRUE(f.ended(1s));
  auto errors = f.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "Claude Code could not start: spawn " + (t / "claude").string() + " EACCES");
  EXPECT_FALSE(errors[0].contains("code"));
  EXPECT_EQ(f.forgotten, (std::vector<std::string>{"EACCES"}));
  EXPECT_EQ(f.run->start_outcome.get().code, std::nullopt);
}

// A text delta written as claude writes it, as the stand-in's out_hex.
std::string quick_hex(std::string_view text, std::string_view rest) {
  const std::string line = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                           std::string(text) + R"("}})" + std::string(rest) + "\n";
  return hex_encode({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

TEST(ClaudeProcess, BadBytesAndLongLinesDoNotStopTheReader) {
  std::string big(20000, 'z');
  Json s = Json::array({
      Json{{"out_hex", "ff fe 0a"}},
      Json{{"out", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}}})"}},
      // A JSON line whose text holds a byte that is not UTF-8.
      Json{{"out_hex", "7b2274797065223a2273747265616d5f6576656e74222c226576656e74223a7b2274797065223a22636f6e74656e74"
                       "5f626c6f636b5f64656c7461222c2264656c7461223a7b2274797065223a22746578745f64656c7461222c2274657874"
                       "223a2261ff227d7d7d0a"}},
      Json{{"out", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
                       big + R"("}}})"}},
      // Deltas as claude writes them, read by one scan that checks their
      // UTF-8: a character cut short in the text, characters of two to
      // four bytes, a byte that is not UTF-8 in a member after the event.
      Json{{"out_hex", quick_hex("b\xE2\x82", R"(,"session_id":"s"})")}},
      Json{{"out_hex", quick_hex("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", R"(,"parent_tool_use_id":null})")}},
      Json{{"out_hex", quick_hex("c", ",\"session_id\":\"\xFF\"}")}},
      Json{{"exit", 0}},
  });
  std::erase(s[0]["out_hex"].get_ref<std::string&>(), ' ');
  FakeRun f(s);
  f.start();
  ASSERT_TRUE(f.ended());
  auto partials = f.log.of_kind("partial");
  ASSERT_EQ(partials.size(), 6u);
  EXPECT_EQ(partials[0]["text"], "ok");
  EXPECT_EQ(partials[1]["text"], "oka\xEF\xBF\xBD");
  const std::string long_text = partials[2]["text"];
  EXPECT_EQ(long_text.size(), 6u + big.size());
  EXPECT_EQ(partials[3]["text"], long_text + "b\xEF\xBF\xBD");
  EXPECT_EQ(partials[4]["text"], long_text + "b\xEF\xBF\xBD\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(partials[5]["text"], long_text + "b\xEF\xBF\xBD\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "c");
}

TEST(ClaudeProcess, ArgumentsEnvironmentAndSettingsFile) {
  FakeRun f(steps(R"([{"read_line":true},{"exit":0}])"));
  SessionRunConfig cfg = f.run->config();
  cfg.model = "haiku";
  cfg.effort = "high";
  cfg.mcp_config = "/tmp/mcp.json";
  cfg.strict_mcp = true;
  cfg.resume_id = "r1";
  cfg.fork = true;
  cfg.allowed_tools = {"Bash", "Read"};
  cfg.settings = Json::parse(R"({"permissions":{"allow":["Bash"]}})");
  auto run = make_session_run(f.io.executor(), cfg);
  test::EventLog log;
  log.attach(*run);
  start_claude_run(run);
  ASSERT_TRUE(log.wait_state("idle"));
  for (int i = 0; i < 6000 && !fs::exists(f.dir / "record.json"); ++i) std::this_thread::sleep_for(10ms);
  // No secret on the command line: the settings are a private file while
  // the process runs, and gone after it.
  const std::string settings = (f.dir / "run" / "settings.json").string();
  EXPECT_EQ(test::read_text(settings), R"({"permissions":{"allow":["Bash"]}})");
  EXPECT_EQ(test::file_mode(settings), 0600u);
  ASSERT_TRUE(feed_session_message(*run, "go", {}));
  ASSERT_TRUE(test::wait_run_exited(f.io, *run, 20s));
  Json rec = Json::parse(test::read_text(f.dir / "record.json"));
  std::vector<std::string> args = rec["args"];
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                            "--verbose", "--include-partial-messages", "--replay-user-messages",
                                            "--permission-prompt-tool", "stdio", "--permission-prompts", "host",
                                            "--permission-mode", "bypassPermissions", "--resume", "r1",
                                            "--fork-session", "--model", "haiku", "--effort", "high",
                                            "--mcp-config", "/tmp/mcp.json", "--strict-mcp-config", "--settings",
                                            settings, "--allowedTools", "Bash,Read"}));
  for (int i = 0; i < 500 && fs::exists(settings); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_EQ(rec["cwd"], cfg.cwd);
  // Exactly the run's environment (node adds nothing visible) and the run's
  // mark, which says whose the processes it starts are.
  auto env = rec["env"].get<std::map<std::string, std::string>>();
  std::string mark = env[std::string(kRunMarkVariable)];
  EXPECT_TRUE(mark.starts_with(this_host_run_mark_prefix())) << mark;
  auto expected_env = cfg.environment;
  expected_env[std::string(kRunMarkVariable)] = mark;
  EXPECT_EQ(env, expected_env);

  // Without a folder of its own the run gets a fresh private one, removed
  // with the file.
  cfg.run_dir.clear();
  auto loose = make_session_run(f.io.executor(), cfg);
  test::EventLog loose_log;
  loose_log.attach(*loose);
  fs::remove(f.dir / "record.json");
  start_claude_run(loose);
  ASSERT_TRUE(loose_log.wait_state("idle"));
  for (int i = 0; i < 6000 && !fs::exists(f.dir / "record.json"); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> loose_args = Json::parse(test::read_text(f.dir / "record.json"))["args"];
  fs::path temp_settings = loose_args.at(loose_args.size() - 3);
  EXPECT_EQ(temp_settings.filename(), "settings.json");
  EXPECT_EQ(test::file_mode(temp_settings.parent_path()), 0700u);
  ASSERT_TRUE(feed_session_message(*loose, "go", {}));
  ASSERT_TRUE(test::wait_run_exited(f.io, *loose, 20s));
  for (int i = 0; i < 500 && fs::exists(temp_settings.parent_path()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(temp_settings.parent_path()));

  SessionRunConfig plain;
  plain.agent.permission_mode = "";
  plain.strict_mcp = true;
  EXPECT_EQ(claude_command_args(plain, std::nullopt).size(), 12u);
  plain.agent.permission_mode = "default";
  EXPECT_EQ(claude_command_args(plain, std::nullopt).size(), 14u);
}

TEST(ClaudeProcess, MessagesReachStandardInputInOrder) {
  test::TempDir t;
  FakeRun f(Json::array({Json{{"stdin_to", (t / "in.txt").string()}}, Json{{"until_eof", true}}, Json{{"exit", 0}}}));
  f.start();
  ASSERT_TRUE(f.log.wait_state("idle"));
  ASSERT_TRUE(feed_session_message(*f.run, "one", {}));
  auto joined = feed_session_message(*f.run, "two", {});
  ASSERT_TRUE(joined && joined->queued);
  stop_claude_run(f.run);  // closes standard input at once
  ASSERT_TRUE(f.ended());
  std::string in = test::read_text(t / "in.txt");
  std::string id = joined->queued_view["id"];
  EXPECT_EQ(in, R"({"type":"user","message":{"role":"user","content":"one"}})"
                "\n"
                R"({"type":"user","uuid":")" + id + R"(","message":{"role":"user","content":"two"}})" "\n");
  // The joined message was never taken in: it comes back to the screen.
  auto back = f.log.of_kind("queue-back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["items"][0]["id"], id);
  EXPECT_TRUE(f.errors().empty());
}

TEST(ClaudeProcess, StopEndsTheWholeGroupAndIsNotAnError) {
  test::TempDir t;
  fs::create_directories(t / "data" / "runs");
  auto runs_file = t / "data" / "runs" / "1.json";
  install_runs_record(runs_file, RunsFile{});
  FakeRun f(Json::array({Json{{"on_term", 143}, {"term_err", "terminated by the host\n"}},
                         Json{{"grandchild", (t / "grandchild.pid").string()}}, Json{{"out", "{}"}},
                         Json{{"hang", true}}}));
  f.start();
  ASSERT_TRUE(f.log.wait_state("idle"));
  pid_t child = 0;
  {
    std::lock_guard lock(f.run->mutex);
    ASSERT_TRUE(f.run->state.process);
    child = f.run->state.process->pid;
  }
  auto recorded = current_runs_file();
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->runs.size(), 1u);
  EXPECT_EQ(recorded->runs[0].pid, child);
  wait_runs_record_written();
  EXPECT_NE(test::read_text(runs_file).find("\"pid\":" + std::to_string(child)), std::string::npos);

  for (int i = 0; i < 200 && !fs::exists(t / "grandchild.pid"); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  pid_t grandchild = std::stoi(test::read_text(t / "grandchild.pid"));
  ASSERT_TRUE(test::process_alive(grandchild));

  stop_claude_run(f.run);
  stop_claude_run(f.run);
  ASSERT_TRUE(f.ended(15s));
  for (int i = 0; i < 300 && !test::process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(test::process_gone(grandchild));
  EXPECT_TRUE(test::process_gone(child));
  EXPECT_TRUE(f.errors().empty());
  EXPECT_TRUE(test::runs_record_empties());
  wait_runs_record_written();
  EXPECT_EQ(test::read_text(runs_file).find("\"pid\":" + std::to_string(child)), std::string::npos);
  remove_runs_record();
}

}  // namespace
}  // namespace ax
