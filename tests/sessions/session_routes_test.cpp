// The session routes against the real `claude` and the stand-in Messages API.
#include "sessions/session_routes.hpp"

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "sessions_fixture.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The device id and name of the screen that steers in these tests. The expectations repeat both:
// "screen-1" comes back as the editor's device, and "Laptop" opens the messages that refuse the
// second device, "phone-22".
const Json kScreen = Json{{"device", "screen-1"}, {"deviceName", "Laptop"}};

// Copies each member of the screen into the body, replacing one of the same name. The body is
// taken by value, so the caller's own Json stays as it was.
Json with_screen(Json body, const Json& screen = kScreen) {
  for (const auto& [k, v] : screen.items()) body[k] = v;
  return body;
}

// Linux keeps a process's arguments in /proc as one string with a NUL after each. The loop cuts at
// every NUL: for "a\0bc\0" it pushes "a" (start 0, z 1), then "bc" (start 2, z 4), and stops when
// no NUL follows. Text after the last NUL would be dropped.
std::vector<std::string> command_line_of(pid_t pid) {
  std::string raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  // The step must move start before it searches again, because the next find begins at the new
  // start.
  for (auto z = raw.find('\0'); z != std::string::npos; start = z + 1, z = raw.find('\0', start)) {
    args.push_back(raw.substr(start, z - start));
  }
  return args;
}

// True when the wanted arguments stand next to each other and in that order. {"--resume", id}
// therefore matches when the id directly follows the flag, not when both merely occur somewhere in
// the line.
bool has_args(const std::vector<std::string>& args, const std::vector<std::string>& wanted) {
  return std::search(args.begin(), args.end(), wanted.begin(), wanted.end()) != args.end();
}

// Reads the process under the run's mutex, since the run's own threads may change its state
// meanwhile. Gives 0 when the run has no process.
pid_t pid_of(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  return run.state.process ? run.state.process->pid : 0;
}

// The run's process command line holds `wanted`; polled, since the program
// (a script run through env and node) replaces its command line as it starts.
bool run_has_args(SessionRun& run, const std::vector<std::string>& wanted) {
  // 200 tries with 50 ms between them give the program at least 10 seconds. The pid is asked for
  // anew in each round, so a process that appears late is still found.
  for (int i = 0; i < 200; ++i) {
    if (has_args(command_line_of(pid_of(run)), wanted)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(SessionRoutes, CreateRefusesBadFolderAndEmptyPrompt) {
  SessionsWorld w(Json::parse(R"([{"text":["ok"]}])"));
  struct Case {
    Json body;
    std::string code;
  };
  // The first three bodies fail on the folder: none given, a relative path, and an absolute path
  // that does not exist. The first has no prompt either and still gets bad_cwd, so the folder's
  // error is the one reported. The last has a good folder, so that its blank prompt is what gets
  // refused.
  std::vector<Case> cases = {
      {Json::object(), "bad_cwd"},
      {Json{{"cwd", "work"}, {"prompt", "x"}}, "bad_cwd"},
      {Json{{"cwd", (w.dir / "missing").string()}, {"prompt", "x"}}, "bad_cwd"},
      {Json{{"cwd", (w.dir / "work").string()}, {"prompt", "  \n"}}, "no_prompt"},
  };
  for (const Case& c : cases) {
    Answer a = w.call("POST", "/api/sessions", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body["error"], c.code) << c.body;
  }
  EXPECT_EQ(w.call("POST", "/api/sessions", Json::object()).body["message"], "Choose a folder on this computer.");
  // A known path with the wrong method, and an id that is no UUID, both end in no_route rather
  // than in an error about the session.
  EXPECT_EQ(w.call("PUT", "/api/sessions").body["error"], "no_route");
  EXPECT_EQ(w.call("GET", "/api/sessions/" + uuid_v4() + "/messages").body["error"], "no_route");
  EXPECT_EQ(w.call("GET", "/api/sessions/ABC").body["error"], "no_route");
}

TEST(SessionRoutes, CreateRunsTheFirstTurnAndListsIt) {
  SessionsWorld w(Json::parse(R"([{"text":["Hel","lo"]}])"));
  // The spaces around the prompt are deliberate: the title expected below is "say hello", without
  // them.
  Answer created = w.call("POST", "/api/sessions",
                          with_screen(Json{{"cwd", (w.dir / "work").string()}, {"prompt", "  say hello  "}}));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  EXPECT_TRUE(is_uuid_text(id)) << id;
  EXPECT_EQ(created.body["run"]["sessionId"], id);
  EXPECT_EQ(created.body["run"]["editor"]["device"], "screen-1");
  // The list is read after the turn has ended, because its entry is expected to show the run as
  // idle.
  ASSERT_TRUE(w.wait_run_state(id, "idle"));

  Answer list = w.call("GET", "/api/sessions");
  ASSERT_EQ(list.status, 200);
  Json item;
  for (const Json& s : list.body["sessions"]) {
    if (s["id"] == id) item = s;
  }
  ASSERT_TRUE(item.is_object()) << list.body;
  EXPECT_EQ(item["title"], "say hello");
  EXPECT_EQ(item["managed"]["state"], "idle");
  EXPECT_TRUE(item["shared"].is_null());
  // A limit with a plus sign is read as the number 0 and gives an empty list, not the default
  // number of sessions.
  EXPECT_EQ(w.call("GET", "/api/sessions", Json::object(), {{"limit", "+0"}}).body["sessions"].size(), 0u);

  Answer one = w.call("GET", "/api/sessions/" + id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["session"]["id"], id);
  EXPECT_EQ(one.body["run"]["sessionId"], id);
  EXPECT_EQ(w.call("GET", "/api/sessions/" + uuid_v4()).status, 404);

  // The run's MCP file holds its token while it runs.
  auto files = std::distance(fs::directory_iterator(w.dir / "data" / "mcp"), {});
  // One run is live, so one file is expected in the folder.
  EXPECT_EQ(files, 1);
  auto run = w.run_of(id);
  // Stopping returns before the process is gone, so the test waits for the end of the run, up to
  // 20 seconds, before it looks at what was left behind.
  stop_claude_run(run);
  w.on_world(wait_for_run_end(run, 20s));
  ASSERT_TRUE(run->exited.get());
  // The file may go a little after the process has exited, so its removal is polled for up to 5
  // seconds (50 times 100 ms). The {} is a default-made directory_iterator, which is the end of
  // any folder, so the distance is the number of entries.
  for (int i = 0; i < 50 && std::distance(fs::directory_iterator(w.dir / "data" / "mcp"), {}) > 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(w.dir / "data" / "mcp"), {}), 0);
  EXPECT_EQ(w.context->tokens->size(), 0u);
  // The session outlives its run: it is still listed, now with no managed run.
  EXPECT_TRUE(w.call("GET", "/api/sessions").body["sessions"][0]["managed"].is_null());
}

TEST(SessionRoutes, MessagesNeedARunAndItsEditor) {
  SessionsWorld w(Json::parse(R"([{"text":["one"]}])"));
  // No run has this id, so even a complete message from a named screen is refused with 409.
  Answer none = w.call("POST", "/api/sessions/" + uuid_v4() + "/messages", with_screen(Json{{"text", "hi"}}));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, Json::parse(R"({"error":"not_running","message":"Take over the session first."})"));

  Answer created =
      w.call("POST", "/api/sessions", with_screen(Json{{"cwd", (w.dir / "work").string()}, {"prompt", "first"}}));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  std::string path = "/api/sessions/" + id + "/messages";

  // The run is live and belongs to screen-1. The refusal names the editor, so that the other
  // screen can say who is steering.
  Answer other = w.call("POST", path, Json{{"text", "hi"}, {"device", "phone-22"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body["error"], "not_editor");
  EXPECT_EQ(other.body["message"], "Laptop is steering this session. Take over to type here.");
  EXPECT_EQ(other.body["editor"]["device"], "screen-1");
  // Interrupting and releasing are guarded by the same editor check as sending. Were either let
  // through here, the run would be stopped and the messages below would fail.
  for (const char* action : {"interrupt", "release"}) {
    EXPECT_EQ(w.call("POST", "/api/sessions/" + id + "/" + action, Json{{"device", "phone-22"}}).status, 403);
  }
  EXPECT_EQ(w.call("POST", path, with_screen(Json{{"text", ""}})).body, Json::parse(R"({"error":"empty"})"));

  // The first turn must be over: "second" then starts a turn of its own, and its answer has no
  // "queued" member.
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  Answer sent = w.call("POST", path, with_screen(Json{{"text", "second"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_FALSE(sent.body.contains("queued"));
  // Sent without waiting for idle, so it reaches claude during the turn that "second" started and
  // joins it.
  Answer joined = w.call("POST", path, with_screen(Json{{"text", "third"}}));
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.body["queued"], true);
  EXPECT_EQ(joined.body["item"]["how"], "joined");
  EXPECT_EQ(joined.body["item"]["by"], "screen-1");
  // This one asks for another model, so it cannot join the running turn and is held back until
  // later.
  Answer waits = w.call("POST", path, with_screen(Json{{"text", "fourth"}, {"agent", {{"model", "opus"}}}}));
  ASSERT_EQ(waits.status, 200) << waits.body;
  EXPECT_EQ(waits.body["item"]["how"], "waits");

  Answer released = w.call("POST", "/api/sessions/" + id + "/release", kScreen);
  ASSERT_EQ(released.status, 200) << released.body;
  // Releasing ends the run. The handle is taken now so that the test can wait for that end, after
  // which a message gets the same refusal as for a session that never ran.
  auto run = w.run_of(id);
  ASSERT_TRUE(run);
  w.on_world(wait_for_run_end(run, 20s));
  EXPECT_EQ(w.call("POST", path, with_screen(Json{{"text", "late"}})).body["message"], "Take over the session first.");
}

TEST(SessionRoutes, TakeOverResumesForksAndRefuses) {
  SessionsWorld w(Json::parse(R"([{"text":["again"]}])"));
  // The Claude folder that the run uses by default here. A transcript written into it makes a
  // session that exists on disk but has no run.
  fs::path config = w.dir / "home" / ".claude";
  std::string id = uuid_v4();
  write_fixture_transcript(config, id, (w.dir / "work").string());

  Answer taken = w.call("POST", "/api/sessions/" + id + "/takeover", kScreen);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body["session"], id);
  EXPECT_EQ(taken.body["newSession"], false);
  // The transcript already lies in the folder the run uses, so nothing is carried over and all
  // counts are 0.
  EXPECT_EQ(taken.body["carried"], Json::parse(R"({"copied":0,"kept":0,"stripped":0,"moved":false})"));
  EXPECT_TRUE(taken.body["warning"].is_null());
  auto run = w.context->runs->find_live_run(id);
  ASSERT_TRUE(run);
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  // The live run could also be a fresh conversation; its command line shows that it resumes this
  // id.
  EXPECT_TRUE(run_has_args(*run, {"--resume", id})) << dump_compact(Json(command_line_of(pid_of(*run))));

  // Already running here: the other screen becomes the editor.
  Answer moved = w.call("POST", "/api/sessions/" + id + "/takeover", Json{{"device", "phone-22"}, {"deviceName", "Phone"}});
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body["moved"], true);
  EXPECT_EQ(moved.body["run"]["editor"]["name"], "Phone");
  // Steering has moved to the phone, so the first screen, which could type a moment ago, is now
  // refused.
  EXPECT_EQ(w.call("POST", "/api/sessions/" + id + "/messages", with_screen(Json{{"text", "x"}})).status, 403);

  // A copy under a new id waits for its first message.
  std::string other = uuid_v4();
  write_fixture_transcript(config, other, (w.dir / "work").string());
  Answer fork = w.call("POST", "/api/sessions/" + other + "/takeover", with_screen(Json{{"mode", "fork"}}));
  ASSERT_EQ(fork.status, 200) << fork.body;
  // A fork gets its own id with its first message. Until then the answer has no session, and the
  // run is found through the alias of the session it was copied from, not as a live run of that
  // session.
  EXPECT_TRUE(fork.body["session"].is_null());
  EXPECT_FALSE(w.context->runs->find_live_run(other));
  auto forked = w.context->runs->find_live_run_or_alias(other);
  ASSERT_TRUE(forked);
  // The message is sent to the old id, the one name the caller knows so far. The answer brings the
  // new id, and the same run object is from then on found under it.
  Answer first = w.call("POST", "/api/sessions/" + other + "/messages", with_screen(Json{{"text", "go on"}}));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(first.body["session"].is_string()) << first.body;
  EXPECT_NE(first.body["session"], other);
  EXPECT_EQ(w.context->runs->find_live_run(first.body["session"]), forked);
  // Claude is given the old id to read from, and the extra flag makes it continue under another
  // one.
  EXPECT_TRUE(run_has_args(*forked, {"--resume", other, "--fork-session"}));
  stop_claude_run(forked);

  EXPECT_EQ(w.call("POST", "/api/sessions/" + uuid_v4() + "/takeover", kScreen).body,
            Json::parse(R"({"error":"not_found"})"));
  std::string gone = uuid_v4();
  // The "deleted" folder is never created, so the transcript is found but its working folder is
  // not. That gives no_cwd, where an id without any transcript gives not_found.
  write_fixture_transcript(config, gone, (w.dir / "deleted").string());
  Answer no_cwd = w.call("POST", "/api/sessions/" + gone + "/takeover", kScreen);
  EXPECT_EQ(no_cwd.status, 409);
  EXPECT_EQ(no_cwd.body["error"], "no_cwd");
  EXPECT_EQ(no_cwd.body["message"], "Its folder is not on this computer any more.");
}

TEST(SessionRoutes, TakeOverOfABusyOutsideSessionAndCarryFromAnAccount) {
  SessionsWorld w(Json::parse(R"([{"text":["carried on"]}])"));
  fs::path config = w.dir / "home" / ".claude";
  std::string busy = uuid_v4();
  write_fixture_transcript(config, busy, (w.dir / "work").string());
  fs::create_directories(config / "sessions");
  // Plays a claude started outside the host. The pid is the test's own, so it belongs to a process
  // that is alive while the test runs, and the entrypoint is what the messages below show as
  // VSCode.
  write_text(config / "sessions" / "7.json", R"({"pid":)" + std::to_string(::getpid()) + R"(,"sessionId":")" + busy +
                                                 R"(","status":"busy","entrypoint":"claude-vscode"})");
  Answer refused = w.call("POST", "/api/sessions/" + busy + "/takeover", kScreen);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "busy");
  EXPECT_EQ(refused.body["message"],
            "It is working right now (in VSCode). Wait until it stops, or continue it as a copy.");
  EXPECT_EQ(refused.body["running"]["status"], "busy");
  // A fork leaves the original conversation alone, so it is allowed while the other claude works,
  // with a warning in place of the refusal.
  Answer copy = w.call("POST", "/api/sessions/" + busy + "/takeover", with_screen(Json{{"mode", "fork"}}));
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_NE(copy.body["warning"].get<std::string>().find("It is still open in VSCode"), std::string::npos);
  // The copy has had no message and so has no id yet; the alias is the way to reach it.
  stop_claude_run(w.context->runs->find_live_run_or_alias(busy));

  // The conversation ran on another Claude account: the custom profile
  // continues it from a copy in its own folder.
  fs::path account = w.dir / "home" / "account-a";
  // Makes the second folder known as an account's. The transcript is then written there alone, so
  // taking the session over has to find it through this list.
  write_text(w.dir / "home" / "accounts.json",
             R"({"personal":{"accounts":[{"id":"a","configDir":")" + account.string() + R"("}]}})");
  std::string id = uuid_v4();
  write_fixture_transcript(account, id, (w.dir / "work").string());
  Answer taken = w.call("POST", "/api/sessions/" + id + "/takeover", kScreen);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body["session"], id);
  EXPECT_EQ(taken.body["carried"]["copied"], 1);
  EXPECT_EQ(taken.body["carried"]["moved"], true);
  EXPECT_EQ(taken.body["warning"], "Its history was copied to the Claude Code folder Local model runs with.");
  // The copy keeps its project folder name and its id, which is why the answer above still names
  // the same session.
  EXPECT_TRUE(fs::exists(config / "projects" / "-fixture" / (id + ".jsonl")));
  ASSERT_TRUE(w.wait_run_state(id, "idle"));

  // The carry route waits for a run that still lives here.
  Answer running = w.call("POST", "/api/sessions/" + id + "/carry", Json::object());
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.body["error"], "running");
  // With no run in the way, the carry gets as far as looking for the history, and finds none for a
  // new id.
  EXPECT_EQ(w.call("POST", "/api/sessions/" + uuid_v4() + "/carry", Json::object()).body["message"],
            "its history isn't on this computer any more");
}

TEST(SessionRoutes, AgentSwitchToTheSameAgentKeepsTheRun) {
  SessionsWorld w(Json::parse(R"([{"text":["hi"]}])"));
  Answer created =
      w.call("POST", "/api/sessions", with_screen(Json{{"cwd", (w.dir / "work").string()}, {"prompt", "start"}}));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  auto before = w.run_of(id);
  // The session was created without an agent, so these spelled-out values have to equal the ones
  // the run got by default. Nothing differs, and the run is kept.
  Answer same = w.call("POST", "/api/sessions/" + id + "/agent",
                       with_screen(Json{{"agent", {{"profile", "local"}, {"model", "default"}, {"effort", "default"},
                                                   {"permissionMode", "bypassPermissions"}}}}));
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body.size(), 2u);
  EXPECT_EQ(same.body["session"], id);
  // Compares the pointers: it is the same run object, not a new one for the same session.
  EXPECT_EQ(w.run_of(id), before);
  Answer guard = w.call("POST", "/api/sessions/" + id + "/agent", Json{{"device", "phone-22"}});
  EXPECT_EQ(guard.status, 403);
  EXPECT_EQ(guard.body, Json::parse(R"({"error":"not_editor","message":"Laptop is steering this session."})"));

  // Effort is the one value that differs, and it is enough to replace the run.
  Answer switched = w.call("POST", "/api/sessions/" + id + "/agent",
                           with_screen(Json{{"agent", {{"profile", "local"}, {"model", "default"}, {"effort", "high"},
                                                       {"permissionMode", "bypassPermissions"}}}}));
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body["session"], id);
  auto after = w.run_of(id);
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  // The old run has already exited when the answer arrives, so two processes never write to the
  // same conversation after the switch.
  EXPECT_TRUE(before->exited.get());
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  // The two pairs are looked for separately, since the order of the flags on the command line does
  // not matter.
  EXPECT_TRUE(run_has_args(*after, {"--resume", id}));
  EXPECT_TRUE(run_has_args(*after, {"--effort", "high"}));
}


// Waits until the run has a pending approval, and gives its id.
std::string wait_for_approval(SessionsWorld& w, const std::string& id) {
  // Up to 600 looks, 100 ms apart, so about a minute. A run that is not there yet counts as no
  // approval. On timeout the id is empty, which callers must check before building a path from it.
  for (int i = 0; i < 600; ++i) {
    if (auto run = w.run_of(id)) {
      Json approvals = snapshot_run(*run)["approvals"];
      if (!approvals.empty()) return approvals[0]["id"];
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// A session created without an agent runs with bypassPermissions and would not ask. The "default"
// mode makes claude wait for an answer before it runs the tool.
Json asking_session(SessionsWorld& w, const std::string& prompt) {
  return with_screen(Json{{"cwd", (w.dir / "work").string()},
                          {"prompt", prompt},
                          {"agent", {{"profile", "local"}, {"permissionMode", "default"}}}});
}

// The command writes a file into the session's folder, so whether approved.txt exists tells
// whether the tool really ran.
const char* const kBashTurn =
    R"([{"tool":"Bash","input":{"command":"echo ok > approved.txt","description":"Write a file"},"then":"Done."}])";

TEST(SessionRoutes, ApprovalAnswers) {
  SessionsWorld w(Json::parse(kBashTurn));
  EXPECT_EQ(w.call("POST", "/api/sessions/" + uuid_v4() + "/approvals/x1", kScreen).body,
            Json::parse(R"({"error":"not_running"})"));
  Answer created = w.call("POST", "/api/sessions", asking_session(w, "write the file"));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  std::string approval = wait_for_approval(w, id);
  ASSERT_FALSE(approval.empty());
  std::string path = "/api/sessions/" + id + "/approvals/" + approval;

  Answer other = w.call("POST", path, Json{{"decision", "allow"}, {"device", "phone-22"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body["message"], "Laptop is steering this session: only that screen approves.");
  // The decision must be exactly the string "allow" or another known one: a capital letter, a
  // trailing space, a number and null are each refused. A refused answer leaves the request open,
  // so the correct one below still works.
  for (Json bad : {Json("Allow"), Json("allow "), Json(1), Json()}) {
    Answer refused = w.call("POST", path, with_screen(Json{{"decision", bad}}));
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, Json::parse(R"({"error":"bad_decision"})"));
  }
  EXPECT_FALSE(fs::exists(w.dir / "work" / "approved.txt"));
  Answer allowed = w.call("POST", path, with_screen(Json{{"decision", "allow"}}));
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_TRUE(allowed.body["run"]["approvals"].empty());
  // The first answer stands. A later "deny" from the same screen gets 409 and does not undo the
  // permission.
  Answer again = w.call("POST", path, with_screen(Json{{"decision", "deny"}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Json::parse(R"({"error":"answered","message":"That request was already answered."})"));
  // The tool runs after the approval has been answered, so the file is read once the turn is over.
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  EXPECT_EQ(read_text(w.dir / "work" / "approved.txt"), "ok\n");
}

TEST(SessionRoutes, InterruptDeniesApprovalsAndHandsQueuedMessagesBack) {
  SessionsWorld w(Json::parse(kBashTurn));
  Answer created = w.call("POST", "/api/sessions", asking_session(w, "write it"));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  // The unanswered approval keeps the turn open, so the message sent next has to be queued.
  ASSERT_FALSE(wait_for_approval(w, id).empty());
  Answer queued = w.call("POST", "/api/sessions/" + id + "/messages",
                         with_screen(Json{{"text", "later"}, {"agent", {{"model", "opus"}}}}));
  ASSERT_EQ(queued.body["item"]["how"], "waits") << queued.body;
  std::string item = queued.body["item"]["id"];

  // Taking one back, then one that is not there.
  Answer cancelled = w.call("POST", "/api/sessions/" + id + "/queued/" + item + "/cancel", kScreen);
  EXPECT_EQ(cancelled.body["cancelled"], true) << cancelled.body;
  EXPECT_EQ(cancelled.body["item"]["text"], "later");
  // Cancelling twice is not an error. The second call reports "gone", just as for a session that
  // has no run.
  EXPECT_EQ(w.call("POST", "/api/sessions/" + id + "/queued/" + item + "/cancel", kScreen).body,
            Json::parse(R"({"cancelled":false,"outcome":"gone"})"));
  EXPECT_EQ(w.call("POST", "/api/sessions/" + uuid_v4() + "/queued/" + item + "/cancel", kScreen).body,
            Json::parse(R"({"cancelled":false,"outcome":"gone"})"));
  // The item is already gone, yet the other device gets 403: the editor check comes before the
  // search for the item.
  EXPECT_EQ(w.call("POST", "/api/sessions/" + id + "/queued/" + item + "/cancel", Json{{"device", "phone-22"}}).status,
            403);

  // The first message was taken back, so another is queued to give the interrupt something to
  // clear.
  Answer again = w.call("POST", "/api/sessions/" + id + "/messages",
                        with_screen(Json{{"text", "after"}, {"agent", {{"model", "opus"}}}}));
  ASSERT_EQ(again.body["item"]["how"], "waits") << again.body;
  Answer stopped = w.call("POST", "/api/sessions/" + id + "/interrupt", kScreen);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(stopped.body["run"]["approvals"].empty());
  EXPECT_EQ(stopped.body["run"]["queued"], 0);
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  // The interrupt answered the pending approval with a denial: the turn ended and the command
  // never ran.
  EXPECT_FALSE(fs::exists(w.dir / "work" / "approved.txt"));
}

TEST(SessionRoutes, BackgroundTaskOutputAndStop) {
  SessionsWorld w(Json::parse(R"([{"text":["hi"]}])"));
  std::string id = uuid_v4();
  // Neither a run nor an output file exists for this id. The route still answers with a full body
  // and marks it as missing.
  Answer missing = w.call("GET", "/api/sessions/" + id + "/tasks/t1", Json::object(), {{"kind", "shell"}});
  EXPECT_EQ(missing.body,
            Json::parse(R"({"kind":"shell","text":"","end":0,"append":false,"truncated":false,"missing":true})"));
  fs::path tasks = w.dir / "tmp" / id / "tasks";
  fs::create_directories(tasks);
  write_text(tasks / "t1.output", "line one\n");
  // No run is needed to read the output. A "from" that is no number counts as the start, so the
  // whole text comes back.
  Answer shell = w.call("GET", "/api/sessions/" + id + "/tasks/t1", Json::object(),
                        {{"kind", "shell"}, {"out", (tasks / "t1.output").string()}, {"from", "abc"}});
  EXPECT_EQ(shell.body["text"], "line one\n");
  EXPECT_EQ(shell.body["missing"], false);
  // In turn: a file that does not exist, a path under another session's name, a path with ".." in
  // it, and a relative one. The third leads to the very file that was read above, so it is turned
  // down for how it is written.
  for (std::string out : {(tasks / "t2.output").string(), (w.dir / "tmp" / "other" / "tasks" / "t1.output").string(),
                          (tasks / ".." / "tasks" / "t1.output").string(), std::string("tasks/t1.output")}) {
    Answer refused = w.call("GET", "/api/sessions/" + id + "/tasks/t1", Json::object(), {{"kind", "shell"}, {"out", out}});
    EXPECT_EQ(refused.body["missing"], true) << out;
  }
  // Without a kind the route does not know what to read and answers 404, unlike a missing file of
  // a known kind.
  EXPECT_EQ(w.call("GET", "/api/sessions/" + id + "/tasks/t1").status, 404);

  Answer not_running = w.call("POST", "/api/sessions/" + id + "/tasks/t1/stop");
  EXPECT_EQ(not_running.status, 409);
  EXPECT_EQ(not_running.body["message"], "This session's Claude Code isn't running here any more.");
  Answer created =
      w.call("POST", "/api/sessions", with_screen(Json{{"cwd", (w.dir / "work").string()}, {"prompt", "hi"}}));
  ASSERT_EQ(created.status, 201) << created.body;
  // Now the session has a live run, but no task t1. The status is 409 as before, and the error
  // tells the two cases apart.
  Answer stop = w.call("POST", "/api/sessions/" + created.body["session"].get<std::string>() + "/tasks/t1/stop");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body, Json::parse(R"({"error":"not_stopped","message":"That task isn't running."})"));
}

}  // namespace
}  // namespace ax
