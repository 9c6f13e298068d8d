/*
 * Tests the fast model runner from the outside, by the answers it returns and by what /proc and
 * the pool view show of its processes. The RealClaude tests script the model's replies and look at
 * the requests that reached it; the ScriptedClaude tests run a fake program through a JSON list of
 * steps, for exits, hangs and late answers. Either fixture yields a config for
 * make_speech_claude_runner, run() blocks until there is an answer or an error, and answer_of
 * turns both into one string to compare. The fixtures are declared before the runner, so their
 * folders outlive its processes.
 */
#include "speech_kit/fast_model.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "real_claude.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

using namespace std::chrono_literals;
using ax::speech::test::RealClaude;
using ax::test::TempDir;
using Clock = std::chrono::steady_clock;

// Empty for a process that is gone (any process may end while the list is
// read).
std::string read_proc(pid_t pid, const char* what) {
  // A file that cannot be opened already gives an empty string. The catch covers a read that fails
  // after the open, which the stream buffer may report by throwing.
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// Splits the NUL-terminated strings of cmdline and environ. Empty entries are kept, since the
// runner passes empty arguments: "a\0\0b\0" gives "a", "" and "b". Text after the last NUL is
// dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nul = text.find('\0'); nul != std::string::npos; start = nul + 1, nul = text.find('\0', start))
    out.push_back(text.substr(start, nul - start));
  return out;
}

// The live children of this test whose command line asks for a system
// prompt: the runner's processes.
std::vector<pid_t> runner_children() {
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    // atoi gives 0 for names that are not numbers, such as "self", so the next line skips them.
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string stat = read_proc(pid, "stat");
    // The program name stands in parentheses and may itself hold spaces or ')'. In "12 (a) b) S 7"
    // only the last ')' surely ends it, so the state and the parent are read from there.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // An ended child stays listed as a zombie until its parent waits for it; it must not count as
    // live.
    if (ppid != ::getpid() || state == 'Z') continue;
    if (read_proc(pid, "cmdline").find("--system-prompt") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Checks every 20 ms, and once more after the limit, so a condition that came true during the last
// sleep still counts. The limit does not interrupt a check that is itself slow.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Searches from the end for the latest message with the user role and joins its text blocks, each
// followed by a newline. Other blocks may stand beside the question, so callers search the result
// instead of comparing it whole.
std::string newest_user_text(const Json& request) {
  const Json& messages = request["body"]["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] != "user") continue;
    std::string text;
    for (const Json& block : (*it)["content"])
      if (block["type"] == "text") text += block["text"].get<std::string>() + "\n";
    return text;
  }
  return {};
}

// The whole conversation as JSON, earlier turns included, for showing that a text is nowhere in
// it.
std::string all_text(const Json& request) { return dump_compact(request["body"]["messages"]); }

// The "error: " prefix lets one expected string stand for either outcome.
std::string answer_of(const FastModelAnswer& answer) { return answer ? *answer : "error: " + answer.error().text(); }

TEST(FastModelRunner, RealClaudeGetsTheExactCommandLineEnvironmentAndFolder) {
  RealClaude claude(Json::array({Json{{"when", "hello"}, {"reply", "Hello there."}}}));
  // The runner sets exactly its environment: nothing of this process leaks.
  ax::test::ScopedEnv leak("ANTHROPIC_AUTH_TOKEN", "sk-of-the-host");
  auto runner = make_speech_claude_runner(claude.config());
  CancelToken token;
  EXPECT_EQ(answer_of(runner->run("You tidy dictations.", "hello", token)), "Hello there.");

  // The process stays up after its answer, so its command line, environment and folder can still
  // be read here.
  auto children = runner_children();
  ASSERT_EQ(children.size(), 1u);
  std::vector<std::string> argv = split_nul(read_proc(children[0], "cmdline"));
  ASSERT_FALSE(argv.empty());
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // The native program may put its own first word before ours; ours end it.
  std::vector<std::string> expected{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                    "--verbose", "--model", "haiku", "--no-session-persistence", "--tools", "",
                                    "--strict-mcp-config", "--setting-sources", "", "--system-prompt",
                                    "You tidy dictations."};
  // Guards the subtraction below, which would step before the first argument if there were fewer
  // than expected.
  ASSERT_GE(args.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(expected.size()), args.end()), expected);
  EXPECT_EQ(speech_claude_arguments("haiku", "You tidy dictations.", false), expected);

  // Each configured pair must be present. Further variables are tolerated, except the token set
  // above in this process.
  std::vector<std::string> env = split_nul(read_proc(children[0], "environ"));
  for (const auto& [name, value] : claude.config().environment)
    EXPECT_NE(std::find(env.begin(), env.end(), name + "=" + value), env.end()) << name;
  for (const std::string& pair : env) EXPECT_FALSE(pair.starts_with("ANTHROPIC_AUTH_TOKEN=")) << pair;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(children[0]) + "/cwd"), claude.dir.path());

  // A single request also shows that starting the process asks the model nothing.
  auto requests = claude.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["key"], "sk-speech");
  EXPECT_NE(dump_compact(requests[0]["body"]["system"]).find("You tidy dictations."), std::string::npos);
}

TEST(FastModelRunner, RealClaudeClearsBetweenQuestionsAndKeepsOneProcess) {
  RealClaude claude(Json::array({Json{{"when", "first question"}, {"reply", "one"}},
                                 Json{{"when", "second question"}, {"reply", "two"}}}));
  auto runner = make_speech_claude_runner(claude.config());
  CancelToken token;
  EXPECT_EQ(answer_of(runner->run("Answer briefly.", "first question", token)), "one");
  auto first = runner_children();
  EXPECT_EQ(answer_of(runner->run("Answer briefly.", "second question", token)), "two");
  // Compares process ids, not just their number, so a process replaced between the questions would
  // fail here.
  EXPECT_EQ(runner_children(), first);

  auto requests = claude.model_requests();
  ASSERT_EQ(requests.size(), 2u);  // "/clear" never reaches the model
  EXPECT_NE(newest_user_text(requests[1]).find("second question"), std::string::npos);
  // The same process served both questions, so without a clear in between the first would still be
  // in the history sent with the second.
  EXPECT_EQ(all_text(requests[1]).find("first question"), std::string::npos);
}

TEST(FastModelRunner, RealClaudeCancelledQuestionLeavesTwoAnswersToDrain) {
  TempDir gate;
  RealClaude claude(Json::array({Json{{"when", "slow question"}, {"reply", "late answer"},
                                      {"until_file", (gate / "release").string()}},
                                 Json{{"when", "next question"}, {"reply", "right answer"}}}));
  auto runner = make_speech_claude_runner(claude.config());
  runner->prewarm("Answer briefly.");
  CancelToken cancel;
  // run() blocks this thread, so the cancel has to come from another. The reply is held until the
  // gate file exists, so it cannot arrive before the cancel. If no request shows up in time, the
  // cancel is sent all the same.
  std::thread canceller([&] {
    // Cancel once the model is working on it.
    eventually([&] { return !claude.model_requests().empty(); });
    cancel.cancel();
  });
  auto cancelled = runner->run("Answer briefly.", "slow question", cancel);
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole test program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), FastModelRunError::cancelled());
  ax::test::write_text(gate / "release", "");  // the model finishes the cancelled answer

  CancelToken token;
  // The late answer to the cancelled question must be thrown away; taken for the reply to this
  // one, it would give "late answer".
  EXPECT_EQ(answer_of(runner->run("Answer briefly.", "next question", token)), "right answer");
  EXPECT_EQ(runner_children().size(), 1u);
}

TEST(FastModelRunner, RealClaudeFifthPromptEvictsTheOldestFreeSlot) {
  TempDir gate;
  RealClaude claude(Json::array({Json{{"when", "slow"}, {"reply", "slow done"}, {"until_file", (gate / "release").string()}},
                                 Json{{"reply", "quick"}}}));
  auto runner = make_speech_claude_runner(claude.config());
  CancelToken token;
  // Four different prompts fill four slots, used in the order P1 to P4. "hi" does not match the
  // "slow" rule, so the rule without a "when" answers.
  for (const char* prompt : {"P1", "P2", "P3", "P4"}) EXPECT_EQ(answer_of(runner->run(prompt, "hi", token)), "quick");
  EXPECT_EQ(runner_children().size(), 4u);

  // P1 is busy; of the free ones P2 was used longest ago.
  auto busy = std::async(std::launch::async, [&] { return runner->run("P1", "slow", token); });
  // P5 may only be asked once P1 is surely at work. Before that, P1 would be the free slot used
  // longest ago and could be evicted in place of P2.
  ASSERT_TRUE(eventually([&] {
    auto r = claude.model_requests();
    return std::any_of(r.begin(), r.end(), [](const Json& q) { return newest_user_text(q).find("slow") != std::string::npos; });
  }));
  EXPECT_EQ(answer_of(runner->run("P5", "hi", token)), "quick");
  // A wait of zero only looks at the state. The gate is still closed, so the run on P1 must be
  // unfinished.
  EXPECT_EQ(busy.wait_for(0s), std::future_status::timeout) << "the run in progress was held up";
  ax::test::write_text(gate / "release", "");
  EXPECT_EQ(answer_of(busy.get()), "slow done");

  FastModelPoolView view = fast_model_pool_view(*runner);
  EXPECT_EQ(view.slots, 4u);
  // The evicted process may take a moment to end, so the count is polled.
  EXPECT_TRUE(eventually([] { return runner_children().size() == 4u; }));
  for (pid_t pid : runner_children()) {
    std::string cmdline = read_proc(pid, "cmdline");
    // The NULs on both sides match "P2" as a whole argument. They are added as characters because
    // a NUL inside a literal would end the string there.
    EXPECT_EQ(cmdline.find(std::string("--system-prompt") + '\0' + "P2" + '\0'), std::string::npos);
  }
}

TEST(FastModelRunner, CancelledBeforeTheCallStartsNothing) {
  SpeechClaudeConfig config;
  // A path that cannot be started: had the runner tried it, the error would be a failed start and
  // not a cancellation.
  config.command = "/nonexistent/claude";
  auto runner = make_speech_claude_runner(config);
  CancelToken token;
  token.cancel();
  EXPECT_EQ(runner->run("P", "text", token).error(), FastModelRunError::cancelled());
  EXPECT_EQ(fast_model_pool_view(*runner).slots, 0u);
}

TEST(FastModelRunner, MissingProgramFailsAtOnceWithoutRetry) {
  SpeechClaudeConfig config;
  config.command = "/nonexistent/claude";
  auto runner = make_speech_claude_runner(config);
  CancelToken token;
  auto answer = runner->run("P", "text", token);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FastModelRunError::Kind::Failed);
  // Only the beginning is fixed; the reason that follows is not compared.
  EXPECT_TRUE(answer.error().message.starts_with("Claude Code could not be started: ")) << answer.error().message;
}

// The scripted `claude` for what the real one will not do on demand.
struct ScriptedClaude {
  TempDir dir;

  // Writes the steps to the fixture's folder and returns a config that plays them. Each new
  // process plays the same script from its first step, which the retry tests rely on. A second
  // call replaces the script.
  SpeechClaudeConfig config(const Json& steps) const {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before any process can read it.
    std::ofstream(dir / "script.json") << dump_compact(steps);
    SpeechClaudeConfig c;
    c.command = (ax::test::fakes_dir() / "fake_claude.js").string();
    // PATH is listed because the child gets nothing from this process's own environment.
    c.environment = {{"FAKE_CLAUDE_SCRIPT", (dir / "script.json").string()},
                     {"FAKE_CLAUDE_RECORD", (dir / "record.json").string()},
                     {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    c.folder = dir.path();
    c.model = "haiku";
    c.answer_limit = 20s;
    return c;
  }
  // The process id from the record of the latest start. It can be read only after the program has
  // written the record; a later start replaces it, so tests save the id before asking again.
  pid_t last_pid() const { return Json::parse(ax::test::read_text(dir / "record.json"))["pid"].get<pid_t>(); }
};

// A step that prints one line. The line is itself JSON, so it is stored as a string inside the
// step.
Json out(const Json& line) { return Json{{"out", dump_compact(line)}}; }
// The subtype says "success" even for an error, so the runner has to go by is_error.
Json result_line(const std::string& text, bool is_error = false) {
  return out(Json{{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", text}});
}
// A step that takes one line of input, placed before an answer so that the answer cannot come
// ahead of the question.
Json read_line() { return Json{{"read_line", true}}; }

TEST(FastModelRunner, TimedOutQuestionKillsItsProcess) {
  ScriptedClaude fake;
  auto config = fake.config(Json::array({read_line(), Json{{"sleep", 30000}}, result_line("too late")}));
  config.answer_limit = 1500ms;
  auto runner = make_speech_claude_runner(config);
  CancelToken token;
  // Its answer would come after 30 s: timed out, it came at the limit.
  auto answer = runner->run("P", "text", token);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), FastModelRunError::timed_out());
  EXPECT_EQ(answer.error().text(), "the fast model did not answer in time");
  // Checked without polling: the process must already be gone when run() returns.
  EXPECT_TRUE(ax::test::process_gone(fake.last_pid()));
  EXPECT_EQ(fast_model_pool_view(*runner).processes, 0u);
}

TEST(FastModelRunner, FailuresAreRetriedOnceThenReported) {
  struct Case {
    const char* name;
    // A function, because some steps name a file in the case's own folder, which exists only once
    // the loop has made the fixture.
    std::function<Json(const std::filesystem::path&)> steps;
    std::string expected;  // an answer, or "error: " and the error's text
    bool prefix = false;   // `expected` begins the answer
  };
  // A script that always exits fails the first try and the retry alike, so the error is reported.
  // Output that is not JSON is passed over and does not count as an answer.
  std::vector<Case> cases{
      // Its input may close before the question is written: then the
      // write's failure is the text.
      {"exits at start twice", [](auto&) { return Json::array({Json{{"exit", 3}}}); },
       "error: Claude Code stopped: ", true},
      {"exits mid-answer twice",
       [](auto&) { return Json::array({read_line(), Json{{"out", "noise, not JSON"}}, Json{{"exit", 4}}}); },
       "error: Claude Code stopped: it exited (exit status 4)"},
      {"exits once, then answers",
       [](const std::filesystem::path& d) {
         // The marker file outlasts the first process, so the second start gets past the exit. The
         // init line is not taken for the answer, and the spaces around the answer are trimmed.
         return Json::array({Json{{"exit_once", (d / "once").string()}, {"code", 5}}, read_line(),
                             out(Json{{"type", "system"}, {"subtype", "init"}}), result_line("  second try  ")});
       },
       "second try"},
      {"model error is cut to 200 characters",
       [](auto&) { return Json::array({read_line(), result_line(std::string(250, 'e'), true)}); },
       "error: " + std::string(200, 'e')},
      {"model error without text",
       [](auto&) { return Json::array({read_line(), result_line("", true)}); },
       "error: Claude Code answered with an error"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so no marker file, record or process carries over.
    ScriptedClaude fake;
    auto runner = make_speech_claude_runner(fake.config(c.steps(fake.dir.path())));
    CancelToken token;
    std::string answer = answer_of(runner->run("P", "text", token));
    if (c.prefix)
      EXPECT_TRUE(answer.starts_with(c.expected)) << c.name << ": " << answer;
    else
      EXPECT_EQ(answer, c.expected) << c.name;
  }
}

// A process whose input is gone once it has answered: the answer stands
// (the "/clear" after it cannot be written), and the next question goes to
// a new process.
TEST(FastModelRunner, AnAnswerStandsWhenTheProcessEndsRightAfterIt) {
  ScriptedClaude fake;
  auto runner = make_speech_claude_runner(
      fake.config(Json::array({read_line(), Json{{"close_stdin", true}}, result_line("kept"), Json{{"hang", true}}})));
  CancelToken token;
  EXPECT_EQ(answer_of(runner->run("P", "text", token)), "kept");
  // Saved now, because the next start overwrites the record.
  const pid_t first = fake.last_pid();
  EXPECT_EQ(answer_of(runner->run("P", "more", token)), "kept");
  EXPECT_NE(fake.last_pid(), first);
  // The first process hangs after its answer, so it goes away only if the runner ends it.
  EXPECT_TRUE(ax::test::poll_until([&] { return ax::test::process_gone(first); }, std::chrono::seconds(30)));
}

TEST(FastModelRunner, ModelErrorKeepsTheProcess) {
  ScriptedClaude fake;
  auto runner = make_speech_claude_runner(
      fake.config(Json::array({read_line(), result_line("overloaded", true), Json{{"hang", true}}})));
  CancelToken token;
  EXPECT_EQ(answer_of(runner->run("P", "text", token)), "error: overloaded");
  // An error reported by the model is an answer like any other: the text comes back unchanged and
  // the process stays in the pool.
  EXPECT_EQ(fast_model_pool_view(*runner).processes, 1u);
}

TEST(FastModelRunner, ReaperStopsAProcessIdlePastTheLimit) {
  ScriptedClaude fake;
  // Atomic because the runner may read the clock from another thread while the test moves it. It
  // is declared before the runner, which uses it until destroyed.
  std::atomic<long long> offset_s{0};
  // The second pair of steps takes the "/clear" and answers it with an empty result. After that
  // the process waits for the end of its input, so closing the input is enough to stop it.
  auto config = fake.config(Json::array({read_line(), result_line("ok"), read_line(), result_line(""),
                                         Json{{"until_eof", true}}}));
  // Real time plus an offset, so minutes of idleness pass without waiting.
  config.idle_clock = [&] { return Clock::now() + std::chrono::seconds(offset_s.load()); };
  config.reaper_period = 50ms;
  auto runner = make_speech_claude_runner(config);
  CancelToken token;
  EXPECT_EQ(answer_of(runner->run("P", "text", token)), "ok");
  pid_t pid = fake.last_pid();

  // 590 s and the short sleep below stay under the idle limit; 601 s is past it.
  offset_s = 590;
  std::this_thread::sleep_for(300ms);  // several reaper passes
  EXPECT_TRUE(ax::test::process_alive(pid));
  offset_s = 601;
  EXPECT_TRUE(eventually([&] { return ax::test::process_gone(pid); }));
  EXPECT_EQ(fast_model_pool_view(*runner).processes, 0u);
}

TEST(FastModelRunner, ReaperLeavesAProcessInUseAlone) {
  ScriptedClaude fake;
  TempDir gate;
  std::atomic<long long> offset_s{0};
  // The shell loop holds the process in the middle of its answer until the "go" file appears.
  auto config = fake.config(Json::array({read_line(), Json{{"sh", "while [ ! -e " + (gate / "go").string() + " ]; do sleep 0.02; done"}},
                                         result_line("late ok"), Json{{"until_eof", true}}}));
  config.idle_clock = [&] { return Clock::now() + std::chrono::seconds(offset_s.load()); };
  config.reaper_period = 24h;  // passes only when the test asks
  auto runner = make_speech_claude_runner(config);
  CancelToken token;
  auto busy = std::async(std::launch::async, [&] { return runner->run("P", "text", token); });
  // The record must exist before last_pid() can read it; it also shows that the process has
  // started.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fake.dir / "record.json"); }));
  pid_t pid = fake.last_pid();
  // By the clock this is past the idle limit, but the run is not over, so the pass must spare the
  // process. The gate is opened only after that check.
  offset_s = 601;
  reap_idle_fast_models(*runner);
  EXPECT_TRUE(ax::test::process_alive(pid));
  ax::test::write_text(gate / "go", "");
  EXPECT_EQ(answer_of(busy.get()), "late ok");
  offset_s = 1202;  // idle for 601 s since that run
  reap_idle_fast_models(*runner);
  EXPECT_TRUE(eventually([&] { return ax::test::process_gone(pid); }));
}

TEST(FastModelRunner, ProcessIgnoringTheEndOfItsInputIsStillEnded) {
  ScriptedClaude fake;
  auto runner = make_speech_claude_runner(
      fake.config(Json::array({read_line(), result_line("ok"), Json{{"hang", true}}})));
  CancelToken token;
  EXPECT_EQ(answer_of(runner->run("P", "text", token)), "ok");
  pid_t pid = fake.last_pid();
  runner.reset();  // closes its input, waits 2 s, then kills it
  // No polling here either: destroying the runner must not return before the process is gone.
  EXPECT_TRUE(ax::test::process_gone(pid));
}

TEST(FastModelRunner, UserMessageLineAndResultParsing) {
  // Quotes and the newline inside the text are escaped, so the message stays on one line and the
  // only raw newline ends it. Other characters pass through as UTF-8.
  EXPECT_EQ(user_message_line("a \"b\"\n中"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a "
            "\\\"b\\\"\\n中\"}]}}\n");
  EXPECT_EQ(*parse_result(Json{{"type", "result"}, {"is_error", false}, {"result", "  text \n"}}), "text");
  // A missing is_error means no error, and a result that is not a string counts as an empty
  // answer.
  EXPECT_EQ(*parse_result(Json{{"type", "result"}, {"result", 5}}), "");
  // The single-run form asks for plain json output and leaves out --input-format and --verbose.
  EXPECT_EQ(speech_claude_arguments("m", "S", true),
            (std::vector<std::string>{"-p", "--output-format", "json", "--model", "m", "--no-session-persistence",
                                      "--tools", "", "--strict-mcp-config", "--setting-sources", "",
                                      "--system-prompt", "S"}));
}

TEST(FastModelRunner, SingleRunFormReadsOneJsonLine) {
  ScriptedClaude fake;
  // The first line is not JSON and must be skipped; the result after it is trimmed to "once".
  auto config = fake.config(Json::array({Json{{"out", "not json"}},
                                         out(Json{{"type", "result"}, {"is_error", false}, {"result", " once "}})}));
  config.single_run = true;
  auto runner = make_speech_claude_runner(config);
  CancelToken token;
  EXPECT_EQ(answer_of(runner->run("P", "text", token)), "once");
  // A single run takes no slot, so nothing stays behind in the pool.
  EXPECT_EQ(fast_model_pool_view(*runner).slots, 0u);
}

}  // namespace
}  // namespace ax::speech
