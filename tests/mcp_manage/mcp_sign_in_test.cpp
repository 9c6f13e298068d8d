// The MCP sign-in record and its start: reading claude's output, pastes,
// cancels and replacements, the time limit, and the child run for real
// through /bin/sh and util-linux's script with the scripted fake claude.
#include "mcp_manage/mcp_sign_in.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "mcp_manage/mcp_sign_in_start.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a record with no child, timer or input behind it, so a test can feed it by hand and fill
// in just the hooks it needs. The id comes from the key: "|docs" gives "id-|docs". Two records
// with one key therefore share an id unless the test changes it.
std::shared_ptr<McpSignIn> open_record(std::string key = "|docs") {
  auto record = std::make_shared<McpSignIn>();
  record->id = "id-" + key;
  record->key = key;
  record->name = "docs";
  record->started_at = 1;
  record->expires_at = 2;
  return record;
}

// Goes through the public object, so the tests compare the state text a client gets and not the
// enum.
std::string state_of(const McpSignIn& record) { return sign_in_public_object(record)["state"]; }

const std::string kAddress =
    "https://auth.test/authorize?response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A33418%2Fcallback&state=s";

// A child of the test in a process group of its own, waiting for a signal.
pid_t group_leader_waiting() {
  // Parent and child both call setpgid, so the group exists whichever of them runs first. Without
  // the parent's call, a signal to the group could be sent before the child had made it.
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    // pause returns after a handled signal, hence the loop. SIGTERM keeps its default action here
    // and ends the child.
    for (;;) ::pause();
  }
  ::setpgid(child, child);
  return child;
}

// How the child ended: the signal that ended it, 0 when it is still running
// after a short look.
int ended_by(pid_t child, std::chrono::milliseconds look = 3000ms) {
  int status = 0;
  // Polls every 10 ms so that a child that is never signalled costs no more than the look.
  for (auto until = std::chrono::steady_clock::now() + look; std::chrono::steady_clock::now() < until;) {
    // WNOHANG keeps the look from blocking. A match also reaps the child, so its pid must not be
    // signalled afterwards. A child that exited by itself gives -1, which no signal number equals.
    if (::waitpid(child, &status, WNOHANG) == child) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A setting counts when it is digits with at most one plus before them and the number is above
// zero. Everything else in the table falls back to 600000 ms: no setting, an empty one, a blank in
// front, a unit behind, or a number too large for 64 bits.
TEST(McpSignIn, TimeLimitSetting) {
  struct Case {
    std::optional<std::string_view> setting;
    std::int64_t limit;
  } cases[] = {{std::nullopt, 600000}, {"+5000", 5000}, {"5000", 5000}, {"0", 600000},
               {"-5", 600000},         {"5s", 600000},  {"", 600000},    {"++5", 600000},
               {" 5", 600000},         {"+", 600000},   {"99999999999999999999", 600000}};
  for (const Case& c : cases) EXPECT_EQ(sign_in_time_limit_ms(c.setting), c.limit) << c.setting.value_or("(none)");
}

// The line run for real, printf in place of claude: every piece arrives as
// it stands through both shells and the terminal.
TEST(McpSignIn, CommandLineQuotesEveryPiece) {
  // There is no command line for Windows, and the empty result says so.
  EXPECT_FALSE(pty_command_line("claude", {"mcp"}, "win32"));
  test::TempDir dir;
  const fs::path program = dir / "it's a $HOME dir" / "say";
  // printf repeats its format for each argument, so the brackets show where one ends. "a b" must
  // come out as <a b>; if a shell had split it, the output would be <a><b>.
  test::put_text(program, "#!/bin/sh\nprintf '<%s>' \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  auto line = pty_command_line(program.string(), {"it's", "a b", "$HOME", "`x`", "\"q\""}, "linux");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->program, "/bin/sh");
  ASSERT_EQ(line->args.size(), 2u);
  EXPECT_EQ(line->args[0], "-c");
  std::vector<std::string> argv{line->program};
  argv.insert(argv.end(), line->args.begin(), line->args.end());
  // script runs its command through the shell named in SHELL, so the line passes two shells and
  // needs quoting for both. Setting SHELL here keeps the second one from depending on the machine.
  test::ProcessResult run = test::run_program(argv, {{"SHELL", "/bin/sh"}}, std::string());
  EXPECT_NE(run.out.find("<it's><a b><$HOME><`x`><\"q\">"), std::string::npos) << run.out << run.err;
  // The exit marker comes on stderr, apart from the program's own output, and carries its exit
  // code, here 0.
  EXPECT_NE(run.err.find("__PCST_EXIT_0__"), std::string::npos) << run.err;
}

// Each case is one whole output and what the scan must read from it. A link without a redirect_uri
// is no sign-in address, so the help link before the real one is passed over. An address can be
// found without a callback port. Of two failure lines the first is taken, with its outer blanks
// trimmed, and a secret in it is masked.
TEST(McpSignIn, ScanFindsTheAddressPortAndOutcome) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    bool authenticated;
    std::optional<std::string> failure;
  } cases[] = {
      // Inside a terminal link, with colour and carriage returns.
      {"Open \x1b]8;;" + kAddress + "\x07\x1b[94m" + kAddress + "\x1b[39m\x1b]8;;\x07\r\n\x1b[32mwaiting\x1b[0m",
       kAddress, 33418, false, std::nullopt},
      {"see https://docs.test/help and " + kAddress, kAddress, 33418, false, std::nullopt},
      {"https://auth.test/a?redirect_uri=http%3A%2F%2Flocalhost%2Fcb",
       "https://auth.test/a?redirect_uri=http%3A%2F%2Flocalhost%2Fcb", std::nullopt, false, std::nullopt},
      {"https://auth.test/a?redirect_uri=http%3A%2F%2Flocalhost%3A80%2Fcb&redirect_uri=http%3A%2F%2Fx%3A9",
       "https://auth.test/a?redirect_uri=http%3A%2F%2Flocalhost%3A80%2Fcb&redirect_uri=http%3A%2F%2Fx%3A9",
       std::nullopt, false, std::nullopt},
      {"https://auth.test/a?client=1", std::nullopt, std::nullopt, false, std::nullopt},
      {"Authenticated with \"docs\".", std::nullopt, std::nullopt, true, std::nullopt},
      {"  Error: token request failed  \nhttp://localhost:1/cb?code=abc failed\nok", std::nullopt, std::nullopt,
       false, "Error: token request failed"},
      {"Couldn't complete authentication: bad client secret=s3ua2hvsynk942448", std::nullopt, std::nullopt, false,
       "Couldn't complete authentication: bad client secret=••••••"},
  };
  for (const Case& c : cases) {
    // Names the case's text in a failure message, since the four checks below look alike for every
    // case.
    SCOPED_TRACE(c.text);
    SignInScan scan = scan_sign_in_output(c.text);
    EXPECT_EQ(scan.address, c.address);
    EXPECT_EQ(scan.callback_port, c.port);
    EXPECT_EQ(scan.authenticated, c.authenticated);
    EXPECT_EQ(scan.failure_line, c.failure);
  }
  // The count is in characters, not bytes: "é€x" takes 2 + 3 + 1 bytes in UTF-8, and dropping 2
  // characters leaves "x". A cut by bytes would land inside a character.
  EXPECT_EQ(drop_first_chars("é€x", 2), "x");
  // A count beyond the end empties the text.
  EXPECT_EQ(drop_first_chars("ab", 5), "");
}

TEST(McpSignIn, OutputMovesTheRecordAlong) {
  auto record = open_record();
  int changes = 0;
  // Counts the calls of the hook: none for the step from starting to waiting, one for the step to
  // done.
  record->on_change = [&] { ++changes; };
  add_sign_in_output(*record, "Please visit ");
  EXPECT_EQ(state_of(*record), "starting");
  add_sign_in_output(*record, kAddress + "\n");
  Json seen = sign_in_public_object(*record);
  EXPECT_EQ(seen["state"], "waiting");
  EXPECT_EQ(seen["url"], kAddress);
  EXPECT_EQ(seen["callbackPort"], 33418);
  // The offer itself does not call the hook; the waiting state is seen by asking for the record.
  EXPECT_EQ(changes, 0);
  // A second address does not replace the first; a failure line before a
  // paste is not the person's message.
  add_sign_in_output(*record, "https://other.test/?redirect_uri=http%3A%2F%2Fa%3A1\nError: invalid code\n");
  seen = sign_in_public_object(*record);
  EXPECT_EQ(seen["url"], kAddress);
  EXPECT_TRUE(seen["message"].is_null());
  // A character split between two chunks becomes replacement characters.
  add_sign_in_output(*record, "\xe2\x82");
  add_sign_in_output(*record, "\xac\n");
  // More than the kept output: the oldest part goes.
  add_sign_in_output(*record, std::string(40000, 'x'));
  // 40000 new characters push out all that came before, the address included. The record keeps its
  // url and state apart from this text, so the sign-in goes on.
  EXPECT_EQ(record->output.size(), 32000u);
  // This lands right behind the kept x's with no line break between them, so the success text is
  // found in the middle of a line too.
  add_sign_in_output(*record, "Authenticated with docs\n");
  EXPECT_EQ(state_of(*record), "done");
  EXPECT_EQ(changes, 1);
  // Final: nothing moves it again.
  finish_sign_in(*record, 1);
  cancel_sign_in(*record);
  // The return value tells whether the state was changed; a final state refuses and gives false.
  EXPECT_TRUE(set_sign_in_state(*record, SignInState::failed, "late") == false);
  EXPECT_EQ(state_of(*record), "done");
  EXPECT_EQ(changes, 1);
}

// The message is picked in order. An exit code of 127 in the marker, the shell's "command not
// found", means script is missing. Next comes claude's own failure line, and last the bare exit
// code. The code in the marker serves when the watcher has none, so marker 3 with no code gives
// "exit 3". With neither, the text says "exit signal".
TEST(McpSignIn, TheEndGivesTheMostTellingText) {
  struct Case {
    std::string output;
    std::optional<int> code;
    std::string message;
  } cases[] = {
      {"__PCST_EXIT_127__", std::nullopt,
       "This machine has no `script` (util-linux / bsdutils) to give Claude Code a terminal: run `claude mcp login "
       "docs` in a terminal there."},
      {"__PCST_EXIT_3__", std::nullopt, "Claude Code stopped the sign-in (exit 3)."},
      {"Couldn't reach the server\n__PCST_EXIT_1__", std::nullopt, "Couldn't reach the server"},
      {"", std::nullopt, "Claude Code stopped the sign-in (exit signal)."},
      {"", 2, "Claude Code stopped the sign-in (exit 2)."},
  };
  for (const Case& c : cases) {
    auto record = open_record();
    add_sign_in_output(*record, c.output);
    // The marker alone ends nothing: the watcher finishes.
    EXPECT_EQ(state_of(*record), "starting");
    finish_sign_in(*record, c.code);
    Json seen = sign_in_public_object(*record);
    EXPECT_EQ(seen["state"], "failed") << c.output;
    EXPECT_EQ(seen["message"], c.message) << c.output;
  }
  // A marker that does not fit a number is no marker.
  auto record = open_record();
  // 99999999999 is beyond a 32-bit int, so the watcher's code 5 is used for the message.
  add_sign_in_output(*record, "__PCST_EXIT_99999999999__");
  finish_sign_in(*record, 5);
  EXPECT_EQ(sign_in_public_object(*record)["message"], "Claude Code stopped the sign-in (exit 5).");
  // Success read after the marker, from the other stream, still wins.
  auto late = open_record();
  add_sign_in_output(*late, "__PCST_EXIT_0__");
  add_sign_in_output(*late, "Authentication successful\n");
  // The sign-in counts as done although the watcher brings no exit code.
  finish_sign_in(*late, std::nullopt);
  EXPECT_EQ(state_of(*late), "done");
}

TEST(McpSignIn, PasteIsCheckedAndReachesTheChild) {
  McpSignInTable table;
  auto record = open_record();
  std::vector<std::string> sent;
  // Stands in for the child's terminal: it keeps what would be typed there and reports that the
  // write worked.
  record->send_input = [&](std::string text) {
    sent.push_back(std::move(text));
    return true;
  };
  // paste looks the record up by id, so it must be in the table first.
  table.replace_for_key(record);
  const Json early("http://localhost:33418/callback?code=c&state=s");
  // The address is a good one, but the record is still starting. The state alone is the reason for
  // the refusal.
  EXPECT_EQ(table.paste(record->id, &early).error().message, "This sign-in is not waiting any more.");
  add_sign_in_output(*record, kAddress + "\n");

  // The refusals come in groups: no text at all, text that is too long or holds control
  // characters, text that is not an http address, and an address without an answer. In the last
  // case "codes" is not "code", and the code=2 behind the "#" is not part of the query, so neither
  // counts.
  struct Case {
    Json address;
    std::string message;
  } refused[] = {
      {Json(nullptr), "Paste the address from your browser’s address bar."},
      {Json(42), "Paste the address from your browser’s address bar."},
      {Json("   "), "Paste the address from your browser’s address bar."},
      {Json(std::string(8193, 'a')), "That is not an address."},
      {Json("http://localhost/cb?code=1\x01"), "That is not an address."},
      {Json("http://localhost/cb?code=1\x7f"), "That is not an address."},
      {Json("localhost:33418/callback?code=c"),
       "That is not an address: copy the whole address from your browser’s address bar (http://localhost:…)."},
      {Json("ftp://localhost/cb?code=c"),
       "That is not an address: copy the whole address from your browser’s address bar (http://localhost:…)."},
      {Json("http://localhost:33418/callback?state=s&codes=1#code=2"),
       "That address has no sign-in answer in it: it is the one your browser ended up on after you allowed access "
       "(it starts with http://localhost)."},
  };
  for (const Case& c : refused) {
    auto answer = table.paste(record->id, &c.address);
    ASSERT_FALSE(answer) << c.address;
    EXPECT_EQ(answer.error().status, 400);
    EXPECT_EQ(answer.error().code, "bad_address");
    EXPECT_EQ(answer.error().message, c.message) << c.address;
  }
  // A refused paste must not reach claude or change the state, so the person can paste again.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state_of(*record), "waiting");
  auto gone = table.paste("nope", &early);
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(gone.error().message, "That sign-in is gone: start it again.");

  // The blanks and the line break around a copied address are trimmed, and a carriage return is
  // added as the Enter key. What is typed is the address and "\r", nothing else.
  const Json good(" http://localhost:33418/callback?code=c&state=s \n");
  auto answer = table.paste(record->id, &good);
  ASSERT_TRUE(answer) << answer.error().message;
  // Sending the address does not finish the sign-in. It waits until claude's output or its end
  // decides.
  EXPECT_EQ((*answer)["state"], "waiting");
  EXPECT_EQ(sent, std::vector<std::string>{"http://localhost:33418/callback?code=c&state=s\r"});
  // An error from the sign-in page is an answer too, and is passed on to claude like a code.
  const Json refusal("http://localhost:33418/callback?error=access_denied");
  EXPECT_TRUE(table.paste(record->id, &refusal));
  // After a paste, claude's failure line is the person's message.
  add_sign_in_output(*record, "Error: the code has expired\n");
  // The failure line sets the message but does not end the record: the success line that follows
  // still moves it to done.
  EXPECT_EQ(sign_in_public_object(*record)["message"], "Error: the code has expired");
  // Once it has ended, a paste is refused.
  add_sign_in_output(*record, "Authenticated with docs\n");
  EXPECT_EQ(table.paste(record->id, &good).error().message, "This sign-in is not waiting any more.");
}

// A new start for the same key cancels the earlier one and takes its place;
// another account's sign-in to the same server is left alone; a failed one
// stays failed when cancelled.
TEST(McpSignIn, CancelAndReplace) {
  McpSignInTable table;
  auto first = open_record("cfg|docs");
  auto other = open_record("other|docs");
  table.replace_for_key(first);
  table.replace_for_key(other);
  auto second = open_record("cfg|docs");
  // Both records have the key "cfg|docs" and would share an id. A different one lets the checks
  // below tell the new record from the one it replaced.
  second->id = "second";
  table.replace_for_key(second);
  EXPECT_EQ(state_of(*first), "cancelled");
  // Replacing takes the earlier record out of the table, while cancelling by id, as below, leaves
  // it there to be read.
  EXPECT_FALSE(table.find(first->id));
  EXPECT_EQ((*table.find(other->id))["state"], "starting");
  EXPECT_EQ((*table.cancel_by_id("second"))["state"], "cancelled");
  EXPECT_EQ((*table.find("second"))["state"], "cancelled");
  // An unknown id gives an empty result, not an error.
  EXPECT_FALSE(table.cancel_by_id("gone"));
  finish_sign_in(*other, 2);
  EXPECT_EQ((*table.cancel_by_id(other->id))["state"], "failed");
}

// The group is signalled while its leader is not reaped; once the watcher
// has marked it exited, never again (its id may be another's by then).
TEST(McpSignIn, OnlyAnUnreapedGroupIsSignalled) {
  pid_t child = group_leader_waiting();
  ASSERT_GT(child, 0);
  auto record = open_record();
  // A child of the test takes the place of the one a real start would run; the pid is also the
  // group's id, as the child leads its group.
  record->pid = child;
  cancel_sign_in(*record);
  EXPECT_EQ(ended_by(child), SIGTERM);
  EXPECT_EQ(state_of(*record), "cancelled");

  // After "done" the group is ended through the scheduler, 1.5 s later.
  pid_t lingering = group_leader_waiting();
  auto done = open_record();
  std::vector<std::function<void()>> later;
  // Keeps the job instead of running a timer, so the test decides when the 1.5 seconds are over
  // and can change the record in between.
  done->schedule = [&](std::int64_t ms, std::function<void()> job) {
    EXPECT_EQ(ms, 1500);
    later.push_back(std::move(job));
  };
  done->pid = lingering;
  add_sign_in_output(*done, "Authenticated with docs\n");
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  EXPECT_EQ(ended_by(lingering), SIGTERM);

  // The leader was reaped before the stop came: nothing is sent. (Here it
  // is only marked so, and left running to show it.)
  pid_t reaped = group_leader_waiting();
  auto quick = open_record();
  // The scheduler copied below still writes to this same list. Emptying it makes the next size
  // check count the new record's job alone.
  later.clear();
  quick->schedule = done->schedule;
  quick->pid = reaped;
  add_sign_in_output(*quick, "Authenticated with docs\n");
  {
    // The field is written under the record's mutex, and the inner block frees the lock before the
    // kept job runs.
    std::lock_guard lock(quick->mu);
    quick->exited = true;
  }
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  // The direct call must hold back as well, not just the scheduled job.
  end_sign_in_process_group(*quick);
  // A zero here means the child is still running, so neither call signalled it. The short look
  // keeps the wait down, as nothing is expected to happen.
  EXPECT_EQ(ended_by(reaped, 500ms), 0);
  ::kill(reaped, SIGKILL);
  // Ends and reaps the child, so it does not outlive the test.
  EXPECT_EQ(ended_by(reaped), SIGKILL);
}

// The start for real: /bin/sh, script and the scripted fake claude.
class SignInStart : public ::testing::Test {
 protected:
  // The fake's steps; `program` is the claude to run.
  McpAccountContext context(const Json& steps, const fs::path& program = fake_claude()) {
    // Each call overwrites the same steps.json, so a context has to be made just before the start
    // that uses it. A fake started later from an older context reads the newest steps.
    test::write_text(dir / "steps.json", dump_compact(steps));
    McpAccountContext ctx;
    ctx.config_dir = (dir / "config").string();
    ctx.claude = program.string();
    ctx.env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", dir.path().string()},
               {"FAKE_CLAUDE_SCRIPT", (dir / "steps.json").string()},
               {"FAKE_CLAUDE_RECORD", (dir / "started.json").string()}};
    return ctx;
  }
  static fs::path fake_claude() { return test::source_dir() / "tests" / "fakes" / "fake_claude.js"; }

  // Runs the start to its end on the io threads and returns the login it answers with, waiting or
  // already failed. A refusal fails the test and gives null. Tests that expect a refusal call
  // start_mcp_sign_in directly.
  Json start(const McpAccountContext& ctx, SignInStartLimits limits = {}, std::string name = "docs",
             Json folder = Json()) {
    auto answer = io.run(start_mcp_sign_in(table, std::move(name), std::move(folder), ctx, limits));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? (*answer)["login"] : Json();
  }
  // What the fake claude was started with ({args, env, cwd, pid}).
  Json started() {
    // The fake writes this file once it runs, maybe after the start has answered. A test that
    // starts a second claude must remove the file first, or it reads the earlier pid.
    EXPECT_TRUE(test::poll_until([&] { return fs::exists(dir / "started.json"); }));
    return Json::parse(test::read_text(dir / "started.json"));
  }
  // The record must be in the table, because the result of find is used without a check. It cannot
  // be used for a sign-in that was replaced.
  bool becomes(const std::string& id, std::string_view state, std::chrono::seconds limit = 60s) {
    return test::poll_until([&] { return (*table->find(id))["state"] == state; }, limit);
  }

  // Members are destroyed in reverse order: io goes first, while the table and the folder its work
  // may use still exist.
  test::TempDir dir;
  std::shared_ptr<McpSignInTable> table = std::make_shared<McpSignInTable>();
  test::IoThreads io;
};

// This step is what turns a start into a waiting login. The address stands on an indented line of
// its own after a carriage return, as a terminal program prints it.
const Json kOffer = Json{{"out", "Visit this URL to authorize:\r\n  " + kAddress}};

TEST_F(SignInStart, OffersPastesAndSucceeds) {
  fs::path folder = dir / "project";
  fs::create_directories(folder);
  // The fake offers the address, copies its input to a file, blocks until a line arrives, reports
  // success and then stays. The success can thus come only from the paste, and the process can go
  // away only because it is ended.
  Json login = start(context(Json::array({kOffer, Json{{"stdin_to", (dir / "typed").string()}},
                                          Json{{"read_line", true}},
                                          Json{{"out", "Authenticated with \"docs\"."}}, Json{{"hang", true}}})),
                     {}, "docs", Json(folder.string()));
  EXPECT_EQ(login["state"], "waiting") << dump_compact(login);
  EXPECT_EQ(login["url"], kAddress);
  EXPECT_EQ(login["callbackPort"], 33418);
  EXPECT_EQ(login["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(login["expiresAt"].get<std::int64_t>() - login["startedAt"].get<std::int64_t>(), 600000);
  Json run = started();
  EXPECT_EQ(run["args"], Json::parse(R"(["mcp","login","--no-browser","docs"])"));
  EXPECT_EQ(run["cwd"], folder.string());
  // The start adds these to the environment from the context, whose own variables still reach
  // claude, as the check after the loop shows.
  for (auto [k, v] : {std::pair{"SHELL", "/bin/sh"}, {"TERM", "xterm-256color"}, {"COLUMNS", "4000"},
                      {"LINES", "50"}, {"NO_COLOR", "1"}, {"BROWSER", "true"}})
    EXPECT_EQ(run["env"][k], v) << k;
  EXPECT_EQ(run["env"]["FAKE_CLAUDE_SCRIPT"], (dir / "steps.json").string());

  const std::string id = login["id"];
  const Json address("http://localhost:33418/callback?code=abc&state=s");
  ASSERT_TRUE(table->paste(id, &address));
  ASSERT_TRUE(becomes(id, "done"));
  // The file is searched rather than compared whole, since the terminal may add to what was
  // pasted.
  EXPECT_NE(test::read_text(dir / "typed").find("http://localhost:33418/callback?code=abc&state=s"),
            std::string::npos);
  // claude lingers after its success line: its group is ended 1.5 s later.
  const pid_t pid = run["pid"];
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
}

// Every piece of the command reaches the shell quoted: a claude whose path
// has an apostrophe, blanks and "$" starts as it stands.
TEST_F(SignInStart, StrangePathsAreQuoted) {
  // Backquotes are in the file name too, so a piece left unquoted would be expanded or run by one
  // of the two shells.
  const fs::path odd = dir / "it's a $HOME" / "claude `x`";
  fs::create_directories(odd.parent_path());
  fs::copy_file(fake_claude(), odd);
  fs::permissions(odd, fs::perms::owner_all);
  // Underscore, hyphen and digit are allowed in a server name, and it reaches claude unchanged.
  Json login = start(context(Json::array({kOffer, Json{{"hang", true}}}), odd), {}, "my_server-2",
                     Json((dir / "missing").string()));
  EXPECT_EQ(login["state"], "waiting") << dump_compact(login);
  Json run = started();
  EXPECT_EQ(run["args"], Json::parse(R"(["mcp","login","--no-browser","my_server-2"])"));
  // A folder that is not there: the home folder.
  EXPECT_EQ(fs::path(run["cwd"].get<std::string>()), fs::path(home_dir_or_root()));
  ASSERT_TRUE(table->cancel_by_id(login["id"]));
  const pid_t pid = run["pid"];
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
}

TEST_F(SignInStart, NoScriptOnThePath) {
  McpAccountContext ctx = context(Json::array({kOffer}));
  // /bin/sh is started by its full path and still runs, but it finds no script in the empty
  // folder. The shell's exit code 127 then leads to the message below.
  ctx.env["PATH"] = (dir / "empty").string();
  fs::create_directories(dir / "empty");
  Json login = start(ctx);
  EXPECT_EQ(login["state"], "failed");
  EXPECT_EQ(login["message"],
            "This machine has no `script` (util-linux / bsdutils) to give Claude Code a terminal: run `claude mcp "
            "login docs` in a terminal there.");
}

TEST_F(SignInStart, NothingOfferedIsEndedAndFailed) {
  SignInStartLimits limits;
  // The fake prints a line without an address and hangs, so this wait is what ends the start. Its
  // claude must be ended too, or it would stay behind with no one to use it.
  limits.offer_wait_ms = 1500;
  Json login = start(context(Json::array({Json{{"out", "Connecting…"}}, Json{{"hang", true}}})), limits);
  EXPECT_EQ(login["state"], "failed");
  EXPECT_EQ(login["message"],
            "Claude Code did not offer a sign-in for this server (is it an HTTP or SSE server that uses OAuth?).");
  const pid_t pid = started()["pid"];
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
}

TEST_F(SignInStart, ClaudesOwnEndAndTheTimeLimit) {
  // claude gives up: its failure line is the message.
  Json failed = start(context(Json::array({Json{{"err", "Couldn't complete authentication for \"docs\"\n"}},
                                           Json{{"exit", 1}}})));
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["message"], "Couldn't complete authentication for \"docs\"");

  // Clears the first run's record, so that started() below waits for the second claude and gives
  // its pid.
  fs::remove(dir / "started.json");
  SignInStartLimits limits;
  // This limit covers the whole sign-in and is not the wait for an offer: the login is first
  // returned as waiting and times out later.
  limits.time_limit_ms = 1500;
  Json login = start(context(Json::array({kOffer, Json{{"hang", true}}})), limits, "other");
  ASSERT_EQ(login["state"], "waiting") << dump_compact(login);
  const pid_t pid = started()["pid"];
  ASSERT_TRUE(becomes(login["id"], "timeout"));
  EXPECT_EQ((*table->find(login["id"]))["message"],
            "The sign-in timed out after 10 minutes. Start it again when you are ready.");
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
}

TEST_F(SignInStart, ASecondStartCancelsTheFirst) {
  McpAccountContext ctx = context(Json::array({kOffer, Json{{"hang", true}}}));
  Json first = start(ctx);
  ASSERT_EQ(first["state"], "waiting");
  // The pid is read before another claude starts and writes the same file, since the check at the
  // end must look at the first one.
  const pid_t pid = started()["pid"];
  fs::remove(dir / "started.json");
  McpAccountContext elsewhere = ctx;
  // The server name stays the same and only the config folder differs, which is enough to keep the
  // two sign-ins apart.
  elsewhere.config_dir = (dir / "other").string();
  Json beside = start(elsewhere);
  Json second = start(ctx);
  EXPECT_EQ(second["state"], "waiting");
  EXPECT_FALSE(table->find(first["id"]));
  EXPECT_EQ((*table->find(beside["id"]))["state"], "waiting");
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
  table->cancel_all();
  // cancel_all leaves its records in the table, so their last state can still be read.
  EXPECT_EQ((*table->find(beside["id"]))["state"], "cancelled");
  EXPECT_EQ((*table->find(second["id"]))["state"], "cancelled");
  // A bad name is an error answer, not a login in the failed state.
  auto refused = io.run(start_mcp_sign_in(table, "no/such", Json(), ctx, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().code, "bad_name");
}

}  // namespace
}  // namespace ax
