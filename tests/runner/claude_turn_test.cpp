// Turns through the real `claude` program, against a stand-in Messages API
// on 127.0.0.1 that plays scripted model answers.
#include <csignal>
#include <cstdlib>
#include <thread>

#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "claude/claude_env.hpp"
#include "common/process.hpp"
#include "files/touch_records.hpp"
#include "files/touch_sink.hpp"
#include "procs/runs_record.hpp"
#include "runner/claude_process.hpp"
#include "runner/run_control.hpp"
#include "runner_fixture.hpp"
#include "support/fake_messages_api.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resolves the program from the npm bin folder, not from PATH, so another claude installed on the
// machine is never picked up by these tests.
fs::path real_claude() { return test::npm_bin() / "claude"; }

// One session with its own folders, API and IO threads. Members go in reverse order: by the time
// the destructor body has waited for the child, the log and the run are released first, then the
// API and the folders, and the IO threads last. Keep `io` at the top, since the run is built on
// its executor.
struct RealRun {
  test::IoThreads io;
  test::TempDir dir;
  std::optional<test::FakeApi> api;
  std::shared_ptr<SessionRun> run;
  test::EventLog log;

  // `tracker`: the session folder's touch tracker, given the folder's path.
  using TrackerMaker = std::function<std::shared_ptr<FileTouchSink>(const fs::path& work)>;
  // Only prepares the run; each test calls start_claude_run() itself, so it can still put files
  // into the work folder first.
  explicit RealRun(const Json& turns, std::string permission_mode = "bypassPermissions",
                   const TrackerMaker& tracker = nullptr) {
    // fs::exists follows links, so a dangling link in the npm bin folder counts as missing too.
    // The throw leaves the object unbuilt, so the destructor does not run on a half-made session.
    if (!fs::exists(real_claude())) throw std::runtime_error("the real claude is missing: run scripts/install-deps");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "work");
    // The API has to be up before the profile is filled in below, because base_url is taken from
    // it.
    api.emplace(dir.path(), turns);

    ClaudeProfile profile;
    profile.id = "local";
    profile.label = "Local model";
    profile.base_url = api->url();
    profile.auth_env = "ANTHROPIC_API_KEY";
    ClaudeEnvInputs inputs;
    // HOME points into the temporary folder, so settings of the person running the tests stay out.
    // The host key differs from the profile's "sk-test", which lets a test tell which of the two
    // reached the API.
    inputs.host_env = std::map<std::string, std::string>{{"HOME", (dir / "home").string()},
                                                         {"PATH", read_env("PATH").value_or("/usr/bin:/bin")},
                                                         {"ANTHROPIC_API_KEY", "sk-from-the-host"},
                                                         {"CLAUDECODE", "1"}};
    inputs.login_path = std::optional<std::string>();
    // Gives the same key whatever it is asked for.
    inputs.read_profile_key = [](std::string) -> Task<std::optional<std::string>> { co_return "sk-test"; };
    // Tests only: root may use bypassPermissions in a sandbox, and a refused
    // key is not retried for minutes.
    inputs.claude_env = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                         {"IS_SANDBOX", "1"},
                         {"CLAUDE_CODE_MAX_RETRIES", "0"}};

    SessionRunConfig cfg;
    cfg.key = "session-1";
    cfg.cwd = (dir / "work").string();
    cfg.claude_path = real_claude().string();
    cfg.profile = profile;
    cfg.agent = {"local", "default", "default", permission_mode};
    cfg.editor = {"dev-1", "Laptop", 1};
    cfg.run_dir = dir / "run";
    // run_task() drives the coroutine to its end here, so the environment is complete before the
    // run is made from `cfg`.
    cfg.environment = test::run_task(build_claude_child_env(cfg.claude_path, inputs, profile));
    // Called after the work folder was created and before claude starts. Without a maker,
    // file_tracker keeps its default.
    if (tracker) cfg.file_tracker = tracker(dir / "work");
    run = make_session_run(io.executor(), cfg);
    // Attached before any test starts claude, so the log holds the events from the very first
    // state on.
    log.attach(*run);
  }

  // A test that ended early still lets claude go before its folders do.
  ~RealRun() {
    // A test that already waited for the exit skips this. The result of the wait is dropped: after
    // 15 seconds the teardown goes on even if claude has not ended.
    if (run && get_run_state(*run) != kRunExited) {
      stop_claude_run(run);
      ended(15s);
    }
  }

  // Reads the process under the run's mutex, because the IO threads work on the same state. Gives
  // 0 when there is no process, so a caller has to check for that before using it as a pid.
  pid_t pid() {
    std::lock_guard lock(run->mutex);
    return run->state.process ? run->state.process->pid : 0;
  }
  bool ended(std::chrono::milliseconds limit = 30s) {
    return test::wait_run_exited(io, *run, limit);
  }
  // `n` is the total since the run began, not the number of further results: a test with three
  // turns waits for 1, then 2, then 3.
  bool result_count(std::size_t n) {
    return log.wait_count("result", n, 60s);
  }
};

// The child's arguments once it runs `claude`: right after the spawn /proc
// may still show the spawning program's arguments, or none while the new
// program is being loaded.
std::vector<std::string> command_line_of(pid_t pid) {
  std::vector<std::string> args;
  // Polls for at most 500 × 10 ms, about 5 seconds. On a timeout the last arguments read are
  // returned as they are, possibly none, and the caller's comparison fails.
  for (int i = 0; i < 500; ++i) {
    std::string raw = test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
    args.clear();
    std::size_t start = 0;
    // /proc ends each argument with a NUL. For "claude\0-p\0" the first NUL is at 6, giving
    // "claude"; start moves to 7, the next NUL at 9 gives "-p", and the search from 10 finds no
    // more. Text without a closing NUL is left out.
    for (auto z = raw.find('\0'); z != std::string::npos; start = z + 1, z = raw.find('\0', start))
      args.push_back(raw.substr(start, z - start));
    // The test program itself has no such argument, so seeing it means that claude's own command
    // line is in place.
    if (std::find(args.begin(), args.end(), "--input-format") != args.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  return args;
}

TEST(ClaudeTurn, TextTurnThroughTheRealProgram) {
  test::TempDir data;
  fs::create_directories(data / "runs");
  // Installed before the run starts, so that the start is written into it. The record is shared by
  // the whole test process, which is why the test removes it at its end.
  install_runs_record(data / "runs" / "host.json", RunsFile{});

  RealRun r(Json::parse(R"([{"text":["Hel","lo"]}])"));
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  pid_t pid = r.pid();
  ASSERT_GT(pid, 0);
  auto args = command_line_of(pid);
  ASSERT_FALSE(args.empty());
  // The first argument is the program and depends on the machine, so it is skipped. The rest is
  // compared whole and in order: an added flag fails as well, and the agent's "default" values
  // must add none.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                      "--verbose", "--include-partial-messages", "--replay-user-messages",
                                      "--permission-prompt-tool", "stdio", "--permission-prompts", "host",
                                      "--permission-mode", "bypassPermissions"}));
  ASSERT_TRUE(current_runs_file());
  ASSERT_EQ(current_runs_file()->runs.size(), 1u);
  // The run is on record with its pid before any message was sent; its session id is checked only
  // after the first turn.
  EXPECT_EQ(current_runs_file()->runs[0].pid, pid);

  ASSERT_TRUE(feed_session_message(*r.run, "hi", {}));
  ASSERT_TRUE(r.result_count(1)) << dump_compact(Json(r.log.events()));
  // get() blocks until the start is decided, so it is called only once a result has shown that the
  // turn went through.
  auto outcome = r.run->start_outcome.get();
  ASSERT_EQ(outcome.kind, StartOutcome::started);
  EXPECT_EQ(current_runs_file()->runs.at(0).session, std::optional<std::string>(outcome.session_id));

  auto result = r.log.of_kind("result").at(0);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["text"], "Hello");
  EXPECT_TRUE(result["costUsd"].is_number());
  // Each partial carries the text so far, not the new piece: the scripted "Hel" and "lo" have to
  // show up as "Hel" and then "Hello".
  std::vector<std::string> partials;
  for (const auto& p : r.log.of_kind("partial")) partials.push_back(p["text"]);
  EXPECT_NE(std::find(partials.begin(), partials.end(), "Hel"), partials.end());
  EXPECT_NE(std::find(partials.begin(), partials.end(), "Hello"), partials.end());
  // An idle state is already in the log from the start, before the first message. Asking for a
  // session id as well makes this wait for the idle state that follows the turn.
  ASSERT_TRUE(r.log.wait_for([](const Json& e) { return e["t"] == "state" && e["state"] == "idle" && !e["sessionId"].is_null(); }, 10s));
  EXPECT_TRUE(r.log.of_kind("error").empty());

  // The profile's key reached the API, the host's own did not.
  auto requests = r.api->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/v1/messages");
  EXPECT_EQ(requests[0]["key"], "sk-test");

  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended());
  EXPECT_TRUE(r.log.of_kind("error").empty());
  EXPECT_TRUE(test::runs_record_empties());
  // "exited" has to be the last event of all; nothing may be published after it.
  EXPECT_EQ(r.log.events().back()["state"], "exited");
  remove_runs_record();
}

TEST(ClaudeTurn, ToolsRunInTheSessionFolder) {
  // A tool entry covers two model answers within one turn: first the tool call, then the "then"
  // text once the tool's result came back. The turn therefore gives one result event, with the
  // "then" text in it.
  RealRun r(Json::parse(R"([
    {"tool":"Bash","input":{"command":"echo hi > made.txt","description":"Make a file"},"then":"Made it."}
  ])"));
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  ASSERT_TRUE(feed_session_message(*r.run, "make the file", {}));
  ASSERT_TRUE(r.result_count(1)) << dump_compact(Json(r.log.events()));
  EXPECT_EQ(r.log.of_kind("result").at(0)["text"], "Made it.");
  // The command names a relative path, so the file turns up here only if claude and its shell ran
  // in cfg.cwd.
  EXPECT_EQ(test::read_text(r.dir / "work" / "made.txt"), "hi\n");
  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended());
}

// The folder's touch tracker behind a real run: the Edit of an existing
// file keeps a copy (0600) and a record before the tool runs; a Bash command
// that creates one file and deletes another gives their two records, in
// path order.
TEST(ClaudeTurn, TouchedFilesOfARealRunAreRecorded) {
  // The records live in a folder of their own, outside the session folder, so writing them is no
  // change to the folder being tracked.
  test::TempDir data;
  auto records = data / "files";
  RealRun r(Json::parse(R"([
    {"tool":"Edit","input":{"file_path":"app.txt","old_string":"before","new_string":"after"},"then":"Edited."},
    {"tool":"Bash","input":{"command":"echo new > new.txt && rm old.txt","description":"Swap files"},"then":"Done."}
  ])"),
            "bypassPermissions", [&](const fs::path& work) {
              return std::make_shared<files::TrackerTouchSink>(files::make_touch_tracker(records, work));
            });
  // The tracker was made with the path as it stood, while the reads below use the resolved one;
  // both have to lead to the same records.
  fs::path work = fs::canonical(r.dir / "work");
  // Both files are there before claude starts. That is what makes `existed` true for them later,
  // and what lets the deletion of old.txt be noticed at all.
  test::write_text(work / "app.txt", "before the edit");
  test::write_text(work / "old.txt", "to be deleted");
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  ASSERT_TRUE(feed_session_message(*r.run, "edit the file", {}));
  ASSERT_TRUE(r.result_count(1)) << dump_compact(Json(r.log.events()));
  ASSERT_TRUE(feed_session_message(*r.run, "swap the files", {}));
  ASSERT_TRUE(r.result_count(2)) << dump_compact(Json(r.log.events()));
  EXPECT_EQ(test::read_text(work / "new.txt"), "new\n");

  // The shell check runs on the blocking pool after the result came.
  auto shell_records = [&] {
    std::vector<files::Record> out;
    const std::vector<files::Record> read = files::read_records(records, work).value();
    for (const auto& rec : read)
      if (rec.kind == "bash" && (rec.path == "new.txt" || rec.path == "old.txt")) out.push_back(rec);
    return out;
  };
  // Waits for both records for up to 1000 × 20 ms, about 20 seconds plus the reads.
  for (int i = 0; i < 1000 && shell_records().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  auto all = files::read_records(records, work).value();
  ASSERT_FALSE(all.empty());
  // The edit's record is written before its tool runs, and its turn ended before the second began,
  // so it comes first in the file.
  EXPECT_EQ(all[0].kind, "edit");
  EXPECT_EQ(all[0].path, "app.txt");
  EXPECT_TRUE(all[0].existed);
  ASSERT_TRUE(all[0].copy);
  // By now app.txt reads "after the edit"; the copy has to hold the text from before the tool ran.
  EXPECT_EQ(test::read_text(files::blobs_folder(records) / *all[0].copy), "before the edit");
  EXPECT_EQ(test::file_mode(files::blobs_folder(records) / *all[0].copy), 0600u);
  EXPECT_EQ(test::file_mode(files::records_file(records, work)), 0600u);
  auto shell = shell_records();
  ASSERT_EQ(shell.size(), 2u) << dump_compact(Json(r.log.events()));
  EXPECT_EQ(shell[0].path, "new.txt");
  EXPECT_EQ(shell[0].change, "added");
  EXPECT_FALSE(shell[0].existed);
  EXPECT_EQ(shell[1].path, "old.txt");
  EXPECT_EQ(shell[1].change, "deleted");
  EXPECT_TRUE(shell[1].existed);
  // One Bash call made both shell records, so they share the value; the Edit was another call and
  // has to differ.
  EXPECT_EQ(shell[0].tool, shell[1].tool);
  EXPECT_NE(shell[0].tool, all[0].tool);
  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended());
}

// The Bash tool leaves a sleeper behind its shell; stopping the run while
// the tool still runs ends claude, its shell and the sleeper. claude starts
// the tool's shell in a session of its own, so only the walk through the
// process tree reaches it, not a signal to claude's group.
TEST(ClaudeTurn, StopEndsTheProcessTreeWhileAToolRuns) {
  test::TempDir data;
  fs::create_directories(data / "runs");
  install_runs_record(data / "runs" / "host.json", RunsFile{});
  // The first sleep goes to the background and `$!` writes its pid to the file; the second keeps
  // the shell, and so the tool, busy in the foreground. There is no "then", because the run is
  // stopped before the tool returns.
  RealRun r(Json::parse(R"([
    {"tool":"Bash","input":{"command":"sleep 600 & echo $! > sleeper.pid; sleep 600","description":"Wait"}}
  ])"));
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  // Kept while claude still runs, for the check after its exit.
  pid_t pid = r.pid();
  ASSERT_TRUE(feed_session_message(*r.run, "wait a long time", {}));
  auto pid_file = r.dir / "work" / "sleeper.pid";
  // The shell creates the file empty before echo fills it, so existing is not enough: more than
  // one byte means at least a digit and the newline. The size is asked only once the file exists,
  // since file_size throws on a missing one. Gives up after about 30 seconds.
  for (int i = 0; i < 600 && !(fs::exists(pid_file) && fs::file_size(pid_file) > 1); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(pid_file)) << dump_compact(Json(r.log.events()));
  std::this_thread::sleep_for(100ms);
  pid_t sleeper = std::stoi(test::read_text(pid_file));
  // Without this, a sleeper that never ran would pass the check for being gone.
  ASSERT_TRUE(test::process_alive(sleeper));
  ASSERT_EQ(current_runs_file()->runs.size(), 1u);

  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended(30s));
  // The sleeper was started by the tool's shell, not by this test, so its end is polled for, up to
  // about 5 seconds after claude's own exit.
  for (int i = 0; i < 500 && !test::process_gone(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(test::process_gone(sleeper));
  EXPECT_TRUE(test::process_gone(pid));
  // A stop the host asked for is no failure, whatever claude's exit code.
  EXPECT_TRUE(r.log.of_kind("error").empty()) << dump_compact(Json(r.log.events()));
  EXPECT_TRUE(test::runs_record_empties());
  remove_runs_record();
}

TEST(ClaudeTurn, RefusedKeyIsReportedForTheProfile) {
  // One scripted answer is enough, because the fixture turns claude's retries off.
  RealRun r(Json::parse(R"([{"status":401,"error_type":"authentication_error","message":"invalid x-api-key"}])"));
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  ASSERT_TRUE(feed_session_message(*r.run, "hi", {}));
  ASSERT_TRUE(r.result_count(1)) << dump_compact(Json(r.log.events()));
  // A refused key still ends the turn with a result, marked not ok, and comes with exactly one
  // error event.
  EXPECT_EQ(r.log.of_kind("result").at(0)["ok"], false);
  auto errors = r.log.of_kind("error");
  ASSERT_EQ(errors.size(), 1u) << dump_compact(Json(r.log.events()));
  EXPECT_EQ(errors[0]["code"], "key_refused");
  // The name in the message is the profile's label, not its id "local".
  EXPECT_EQ(errors[0]["message"], "Local model refused the key — check it in Settings → Models.");
  auto snap = snapshot_run(*r.run);
  // The snapshot keeps the error, so a reader that did not see the event learns of it too.
  EXPECT_EQ(snap["lastError"]["code"], "key_refused");
  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended());
}

// Claude Code asks before a command that writes; the person's answer goes
// back as the control response.
TEST(ClaudeTurn, PermissionPromptsAndTheirAnswers) {
  RealRun r(Json::parse(R"([
    {"tool":"Bash","input":{"command":"echo hi > allowed.txt","description":"Make a file"},"then":"Made it."},
    {"tool":"Bash","input":{"command":"echo no > denied.txt","description":"Make a file"},"then":"Refused."},
    {"tool":"Bash","input":{"command":"echo al > always.txt","description":"Make a file"},"then":"Always."}
  ])"),
            "default");
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  // Sends a message and gives the n-th approval of the whole run: n = 2 reads approvals[1]. It
  // uses EXPECT because ASSERT cannot leave a function that returns a value. After a timeout the
  // size check gives an empty Json instead of reading past the end.
  auto ask = [&](const char* text, std::size_t n) -> Json {
    EXPECT_TRUE(feed_session_message(*r.run, text, {}));
    EXPECT_TRUE(r.log.wait_count("approval", n, 60s)) << dump_compact(Json(r.log.events()));
    auto approvals = r.log.of_kind("approval");
    return approvals.size() >= n ? approvals[n - 1]["approval"] : Json();
  };

  Json first = ask("make the allowed file", 1);
  EXPECT_EQ(first["toolName"], "Bash");
  EXPECT_EQ(first["input"]["command"], "echo hi > allowed.txt");
  // A waiting prompt is part of the snapshot until it is answered; at the end of the test the list
  // has to be empty again.
  EXPECT_EQ(snapshot_run(*r.run)["approvals"].size(), 1u);
  ASSERT_TRUE(answer_claude_permission_prompt(*r.run, first["id"], "allow", std::nullopt));
  // A prompt takes one answer. The second try is refused here and must not show up among the
  // decisions checked at the end.
  auto again = answer_claude_permission_prompt(*r.run, first["id"], "allow", std::nullopt);
  EXPECT_EQ(again.error().message, "That request was already answered.");
  ASSERT_TRUE(r.result_count(1)) << dump_compact(Json(r.log.events()));
  EXPECT_EQ(r.log.of_kind("result").at(0)["text"], "Made it.");
  EXPECT_EQ(test::read_text(r.dir / "work" / "allowed.txt"), "hi\n");

  Json second = ask("make the denied file", 2);
  ASSERT_TRUE(answer_claude_permission_prompt(*r.run, second["id"], "deny", std::string("Not that one.")));
  ASSERT_TRUE(r.result_count(2)) << dump_compact(Json(r.log.events()));
  // Checked only after the turn's result, when a command that had been let through would have
  // written its file.
  EXPECT_FALSE(fs::exists(r.dir / "work" / "denied.txt"));
  // The model saw the person's reason as the tool's result.
  bool reason_seen = false;
  // The reason travels in the request that follows the denied tool call, so the bodies of all
  // requests are searched.
  for (const auto& req : r.api->requests())
    if (dump_compact(req["body"]).find("Not that one.") != std::string::npos) reason_seen = true;
  EXPECT_TRUE(reason_seen);

  Json third = ask("make the always file", 3);
  // "always" keeps a rule that claude itself suggested, so there has to be at least one suggestion
  // to accept.
  ASSERT_FALSE(third["suggestions"].empty()) << dump_compact(third);
  ASSERT_TRUE(answer_claude_permission_prompt(*r.run, third["id"], "always", std::nullopt));
  ASSERT_TRUE(r.result_count(3)) << dump_compact(Json(r.log.events()));
  EXPECT_EQ(test::read_text(r.dir / "work" / "always.txt"), "al\n");
  // claude kept the suggested rule: the permission it was sent is stored
  // (claude may write the file after the turn's result).
  const auto local_settings = r.dir / "work" / ".claude" / "settings.local.json";
  bool kept = false;
  for (int i = 0; i < 500 && !kept; ++i) {
    // The suggested rule covers more than the one command: `echo al > always.txt` becomes
    // "Bash(echo al *)". The loop waits up to about 10 seconds for it.
    kept = test::read_text(local_settings).find("Bash(echo al *)") != std::string::npos;
    if (!kept) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(kept) << test::read_text(local_settings);

  std::vector<std::string> decisions;
  for (const auto& d : r.log.of_kind("approval-done")) decisions.push_back(d["decision"]);
  // Three decisions in the order they were given; the repeated "allow" for the first prompt added
  // none.
  EXPECT_EQ(decisions, (std::vector<std::string>{"allow", "deny", "always"}));
  EXPECT_TRUE(snapshot_run(*r.run)["approvals"].empty());
  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended());
}

// A shell sent to the background is followed as a task, and stopped alone.
TEST(ClaudeTurn, BackgroundShellIsFollowedAndStopped) {
  // The background command returns at once, so the first turn ends while the sleep goes on. The
  // test sends a single message, so "Noted." is there for a call claude makes on its own. The stop
  // has to come within the 25 seconds, or the task would end by itself.
  RealRun r(Json::parse(R"([
    {"tool":"Bash","input":{"command":"sleep 25","description":"Wait a while","run_in_background":true},"then":"Started it."},
    {"text":["Noted."]}
  ])"));
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  ASSERT_TRUE(feed_session_message(*r.run, "start the wait", {}));
  // Waits until some tasks event has a first task that fits. The empty check comes before the
  // index, as the list may have no task.
  auto task_with = [&](const std::function<bool(const Json&)>& pred) {
    return r.log.wait_for([&](const Json& e) { return e["t"] == "tasks" && !e["tasks"].empty() && pred(e["tasks"][0]); }, 60s);
  };
  // Waits for the output file along with the state, because the snapshot taken next is read for
  // both.
  ASSERT_TRUE(task_with([](const Json& t) { return t["state"] == "running" && t["outputFile"].is_string(); }))
      << dump_compact(Json(r.log.events()));
  Json task = snapshot_run(*r.run)["tasks"][0];
  EXPECT_EQ(task["kind"], "shell");
  EXPECT_EQ(task["name"], "Wait a while");
  EXPECT_EQ(task["command"], "sleep 25");
  EXPECT_TRUE(task["outputFile"].get<std::string>().ends_with(".output"));

  auto stopped = test::run_task(stop_claude_task(r.run, task["id"]));
  EXPECT_TRUE(stopped) << stopped.error().message;
  // Success from the stop call and the published "stopped" state are two things; the state is
  // awaited before the second stop, which must find the task no longer running.
  ASSERT_TRUE(task_with([](const Json& t) { return t["state"] == "stopped"; })) << dump_compact(Json(r.log.events()));
  auto again = test::run_task(stop_claude_task(r.run, task["id"]));
  EXPECT_EQ(again.error().message, "That task isn't running.");
  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended());
}

// An interrupt while Claude Code waits for a permission: the prompt is
// denied first, the turn ends, and the run stays usable.
TEST(ClaudeTurn, InterruptDeniesTheWaitingPrompt) {
  RealRun r(Json::parse(R"([
    {"tool":"Bash","input":{"command":"echo x > never.txt","description":"Make a file"},"then":"Stopped."},
    {"text":["Hel","lo"]}
  ])"),
            "default");
  start_claude_run(r.run);
  ASSERT_TRUE(r.log.wait_state("idle"));
  ASSERT_TRUE(feed_session_message(*r.run, "make the file", {}));
  ASSERT_TRUE(r.log.wait_count("approval", 1, 60s)) << dump_compact(Json(r.log.events()));
  // The test never answers the prompt, so the one "deny" found below can only come from the
  // interrupt.
  ASSERT_TRUE(test::run_task(interrupt_claude_run(r.run)));
  // An interrupted turn also ends with a result, so the next turn's result is number two.
  ASSERT_TRUE(r.result_count(1)) << dump_compact(Json(r.log.events()));
  ASSERT_TRUE(r.log.wait_state("idle", 30s));
  auto done = r.log.of_kind("approval-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["decision"], "deny");
  EXPECT_FALSE(fs::exists(r.dir / "work" / "never.txt"));
  EXPECT_TRUE(snapshot_run(*r.run)["approvals"].empty());

  ASSERT_TRUE(feed_session_message(*r.run, "say hello", {}));
  ASSERT_TRUE(r.result_count(2)) << dump_compact(Json(r.log.events()));
  // Index 1 is the turn after the interrupt. Whether the interrupted one counts as ok is left open
  // here.
  EXPECT_EQ(r.log.of_kind("result").at(1)["ok"], true);
  EXPECT_TRUE(r.log.of_kind("error").empty()) << dump_compact(Json(r.log.of_kind("error")));
  stop_claude_run(r.run);
  ASSERT_TRUE(r.ended());
}

}  // namespace
}  // namespace ax
