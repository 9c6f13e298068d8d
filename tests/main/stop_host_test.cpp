// What the stop keeps of the working sessions: remembered for an update
// (resume.json), a note or the task record's loss for a plain quit; with
// nobody working an update's stop deletes a file left from before, a plain
// quit leaves it. And what the next start settles when the stop never ran.
#include "main/stop_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/files.hpp"
#include "hubs/session_hubs.hpp"
#include "machines/machine_tunnel.hpp"
#include "runner/session_run.hpp"
#include "server/shared_state.hpp"
#include "sessions/live_runs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/session_resume.hpp"
#include "vq/working_sessions.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
#include "sync/sync_rig.hpp"
#include "team_conns/team_state.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

struct StopRig {
  test::TempDir dir;
  test::IoThreads io;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<LiveRuns> runs = std::make_shared<LiveRuns>();
  std::vector<std::shared_ptr<SessionRun>> kept;

  explicit StopRig(bool shell) : state(std::make_shared<SharedState>(StartSettings{}, "token", shell)) {
    store = *open_session_store(dir.path(), "here");
    state->sessions_store.set(store);
    state->live_runs.set(runs);
    state->tasks.set(std::make_shared<TaskStore>(store, TaskStoreHooks{}));
    VqStateDeps deps;
    deps.store = store;
    deps.device_id = "here";
    deps.shared = state;
    deps.ex = io.executor();
    state->vq.set(std::make_shared<VqState>(std::move(deps)));
    test::write_text(dir / "resume.json", "{}");
  }
  // A live run of claude session `claude`, busy or idle, with running tasks.
  void run(const std::string& claude, bool busy, std::vector<std::string> tasks, std::string device = "") {
    auto r = make_session_run(io.executor(), SessionRunConfig{});
    {
      std::lock_guard lock(r->mutex);
      r->state.state = busy ? kRunBusy : kRunIdle;
      r->state.claude_session_id = claude;
      r->state.editor = Editor{device, device.empty() ? "" : "Phone", 0};
      int n = 0;
      for (auto& name : tasks) {
        SessionTask t;
        t.id = "t" + std::to_string(++n);
        t.name = name;
        t.state = "running";
        r->state.tasks.tasks.push_back(t);
      }
    }
    runs->insert_run(claude, r);
    kept.push_back(r);
  }
  std::string session(const std::string& claude, const std::string& machine = "dev-here",
                      const std::string& status = "running") {
    return create_session_record(*store, Json{{"machineId", machine}, {"claudeSessionId", claude}, {"title", "T " + claude},
                                              {"status", status},
                                              {"choice", {{"profile", "claude"}, {"permissionMode", "plan"}}}})
        .id;
  }
  std::string status(const std::string& id) { return get_session(*store, id)->status; }
  std::vector<std::string> notes(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& e : load_last_session_entries(*store, id, 50))
      if (e.value("kind", "") == "note") out.push_back(e["content"].value("text", ""));
    return out;
  }
};

TEST(StopHost, APlainQuitNotesEachWorkingSessionUnlessItsTaskRecordTellsIt) {
  StopRig rig(false);
  const std::string turn = rig.session("c-turn"), both = rig.session("c-both"),
                    tasks_only = rig.session("c-tasks", "dev-here", "idle"),
                    tracked = rig.session("c-tracked", "dev-here", "needs_you"),
                    idle = rig.session("c-idle", "dev-here", "idle"), elsewhere = rig.session("c-far", "ssh-box");
  rig.run("c-turn", true, {});
  rig.run("c-both", true, {"npm test"});
  rig.run("c-tasks", false, {"watch"});
  rig.run("c-tracked", true, {"build"});
  rig.run("c-idle", false, {});
  rig.run("c-far", true, {});
  // The task store knows this session's running task: its loss tells it.
  rig.state->tasks.get()->apply_session_tasks(tracked, Json::parse(R"([{"id":"t1","state":"running","name":"build"}])"),
                                              std::nullopt);
  const KeptAtStop quitting = keep_working_sessions(*rig.state, rig.dir.path());
  // Until their runs have ended, they are as they were.
  EXPECT_EQ(quitting.sessions.size(), 4u);
  EXPECT_TRUE(rig.notes(turn).empty());
  EXPECT_EQ(rig.status(turn), "running");
  settle_quit_sessions(*rig.state, quitting);
  EXPECT_EQ(rig.notes(turn), std::vector<std::string>{"Pelorcast quit while this session was working: its turn was "
                                                      "interrupted. Send a message to carry on."});
  EXPECT_EQ(rig.notes(both), std::vector<std::string>{"Pelorcast quit while this session was working: its turn was "
                                                      "interrupted and its background tasks stopped. Send a message to "
                                                      "carry on."});
  EXPECT_EQ(rig.notes(tasks_only), std::vector<std::string>{"Pelorcast quit while this session's background tasks were "
                                                            "running: they were stopped. Send a message to carry on."});
  EXPECT_TRUE(rig.notes(tracked).empty());
  auto lost = rig.state->tasks.get()->load(tracked).lost;
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->cause, "quit");
  EXPECT_TRUE(rig.notes(idle).empty());
  EXPECT_TRUE(rig.notes(elsewhere).empty());
  EXPECT_EQ(test::read_text(rig.dir / "resume.json"), "{}");
  // The working sessions of this computer are idle for the next start;
  // another machine's session is its host's business.
  for (const std::string& id : {turn, both, tasks_only, tracked, idle}) EXPECT_EQ(rig.status(id), "idle") << id;
  EXPECT_EQ(rig.status(elsewhere), "running");
}

TEST(StopHost, AnUpdatesStopRemembersTheWorkingSessions) {
  StopRig rig(true);
  rig.state->app_link().handle_app_line(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"4.2.0"}})");
  const std::string a = rig.session("c-a"), b = rig.session("c-b");
  rig.session("c-far", "ssh-box");
  rig.run("c-a", true, {}, "phone-1");
  rig.run("c-b", false, {"npm test", ""});
  rig.run("c-far", true, {});
  // Given back to take what their runs had in hand, with no quit note.
  std::vector<std::pair<std::string, bool>> given;
  for (const QuitSession& q : keep_working_sessions(*rig.state, rig.dir.path()).sessions) given.emplace_back(q.id, q.quit);
  std::ranges::sort(given);
  auto expected = std::vector<std::pair<std::string, bool>>{{a, false}, {b, false}};
  std::ranges::sort(expected);
  EXPECT_EQ(given, expected);
  auto remembered = read_remembered_json(test::read_text(rig.dir / "resume.json"));
  ASSERT_TRUE(remembered) << remembered.error().message;
  EXPECT_EQ(remembered->version, "4.2.0");
  ASSERT_EQ(remembered->sessions.size(), 2u);
  std::map<std::string, Working> by_id;
  for (const auto& w : remembered->sessions) by_id[w.id] = w;
  EXPECT_EQ(by_id[a], (Working{a, "c-a", "T c-a", true, {}, "plan", "phone-1", "Phone"}));
  EXPECT_EQ(by_id[b], (Working{b, "c-b", "T c-b", false, {"npm test", "a background task"}, "plan", "", ""}));
  EXPECT_TRUE(rig.notes(a).empty());
  EXPECT_EQ(rig.status(a), "idle");
}

// What an update's stop remembered says what it cut once the runs'
// processes have ended: a turn that ended whole since the stop listed the
// sessions at work was not interrupted, and a session left with no cut
// turn and no task is not remembered; with none left the file is gone.
// Until then the file holds every session listed.
TEST(StopHost, AnUpdatesStopRemembersWhatItCut) {
  // How a run was listed, and how it was as its process ended.
  struct Run {
    const char* claude;
    bool busy;
    std::vector<std::string> tasks;
    int after;               // the run's state once the processes ended
    bool ended_mid_turn = false;  // an exited run's end
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    // claude session id to midTurn, of each session remembered
    std::map<std::string, bool> remembered;  // empty: no file
    bool as_written = false;                 // the file is as the stop wrote it
  };
  const std::vector<Case> cases = {
      {"each kind",
       {{"c-cut", true, {}, kRunBusy},
        {"c-cut-exited", true, {}, kRunExited, true},
        {"c-whole", true, {}, kRunIdle},
        {"c-whole-exited", true, {}, kRunExited, false},
        {"c-whole-tasks", true, {"npm test"}, kRunExited, false},
        {"c-tasks", false, {"watch"}, kRunIdle},
        {"c-tasks-then-cut", false, {"watch"}, kRunExited, true}},
       {{"c-cut", true}, {"c-cut-exited", true}, {"c-whole-tasks", false}, {"c-tasks", false},
        {"c-tasks-then-cut", true}}},
      {"as listed", {{"c-cut", true, {}, kRunBusy}, {"c-tasks", false, {"watch"}, kRunIdle}},
       {{"c-cut", true}, {"c-tasks", false}},
       true},
      {"every turn ended whole", {{"c-whole", true, {}, kRunIdle}, {"c-whole-exited", true, {}, kRunExited}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopRig rig(true);
    rig.state->app_link().handle_app_line(R"(VQ_SHELL {"op":"update","update":{"state":"restarting","version":"5"}})");
    for (const Run& run : c.runs) {
      rig.session(run.claude);
      rig.run(run.claude, run.busy, run.tasks);
    }
    const KeptAtStop kept = keep_working_sessions(*rig.state, rig.dir.path());
    auto listed = read_remembered_json(test::read_text(rig.dir / "resume.json"));
    ASSERT_TRUE(listed) << listed.error().message;
    const std::string written = test::read_text(rig.dir / "resume.json");
    EXPECT_EQ(listed->sessions.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      std::lock_guard lock(rig.kept[i]->mutex);
      rig.kept[i]->state.state = c.runs[i].after;
      rig.kept[i]->state.ended_mid_turn = c.runs[i].ended_mid_turn;
    }
    settle_quit_sessions(*rig.state, kept);
    if (c.remembered.empty()) {
      EXPECT_FALSE(std::filesystem::exists(rig.dir / "resume.json"));
      continue;
    }
    const std::string text = test::read_text(rig.dir / "resume.json");
    auto remembered = read_remembered_json(text);
    ASSERT_TRUE(remembered) << remembered.error().message;
    std::map<std::string, bool> got;
    for (const Working& w : remembered->sessions) got[w.claude_session_id] = w.mid_turn;
    EXPECT_EQ(got, c.remembered);
    EXPECT_EQ(remembered->version, listed->version);
    EXPECT_EQ(remembered->at, listed->at);
    if (c.as_written) {
      EXPECT_EQ(text, written);
    }
    // The rest of each record is as the stop wrote it.
    for (const Working& w : remembered->sessions) {
      auto was = std::ranges::find(listed->sessions, w.id, &Working::id);
      ASSERT_NE(was, listed->sessions.end());
      Working expected = *was;
      expected.mid_turn = w.mid_turn;
      EXPECT_EQ(w, expected);
    }
  }
}

TEST(StopHost, AnUpdatesStopWithNobodyWorkingDeletesTheOldFile) {
  for (const char* update : {"installing", "restarting"}) {
    StopRig rig(true);
    rig.state->app_link().handle_app_line(std::string(R"(VQ_SHELL {"op":"update","update":{"state":")") + update +
                                          R"(","version":"2"}})");
    keep_working_sessions(*rig.state, rig.dir.path());
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "resume.json")) << update;
  }
  for (bool shell : {true, false}) {
    StopRig rig(shell);
    if (shell) rig.state->app_link().handle_app_line(R"(VQ_SHELL {"op":"update","update":{"state":"ready"}})");
    keep_working_sessions(*rig.state, rig.dir.path());
    EXPECT_EQ(test::read_text(rig.dir / "resume.json"), "{}") << shell;
  }
}

TEST(StopHost, AStartAfterARunThatNeverStoppedSettlesWhatNoRunDrives) {
  StopRig rig(false);
  const std::string turn = rig.session("c-turn"), asking = rig.session("c-ask", "dev-here", "needs_you"),
                    with_task = rig.session("c-task", "dev-here", "idle"), both = rig.session("c-both"),
                    driven = rig.session("c-driven"), quiet = rig.session("c-quiet", "dev-here", "idle"),
                    elsewhere = rig.session("c-far", "ssh-box"), failed = rig.session("c-failed", "dev-here", "failed");
  auto tasks = rig.state->tasks.get();
  for (const std::string& id : {with_task, both, driven, elsewhere})
    tasks->apply_session_tasks(id, Json::parse(R"([{"id":"t1","state":"running","name":"build"},
                                                   {"id":"t2","state":"completed","name":"lint"}])"),
                               std::nullopt);
  rig.run("c-driven", true, {"build"});
  auto has_run = [&](const std::string& claude) { return rig.runs->find_live_run_or_alias(claude) != nullptr; };
  SettledSessions settled = settle_sessions_after_restart(*rig.state->vq.get(), has_run);
  const std::string note = "Pelorcast quit while this session was working: its turn was interrupted. Send a message "
                           "to carry on.";
  struct Case {
    std::string id;
    std::string status;
    std::vector<std::string> notes;
    std::optional<std::string> lost;  // the cause of the lost note
  } cases[] = {
      {turn, "idle", {note}, std::nullopt},
      {asking, "idle", {note}, std::nullopt},
      {with_task, "idle", {}, "restart"},
      {both, "idle", {}, "restart"},  // the task record tells it
      {driven, "running", {}, std::nullopt},
      {quiet, "idle", {}, std::nullopt},
      {elsewhere, "running", {}, std::nullopt},
      {failed, "failed", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.status(c.id), c.status) << c.id;
    EXPECT_EQ(rig.notes(c.id), c.notes) << c.id;
    auto record = tasks->load(c.id);
    EXPECT_EQ(record.lost ? std::optional(record.lost->cause) : std::nullopt, c.lost) << c.id;
    if (c.lost) {
      EXPECT_EQ(record.lost->ids, std::vector<std::string>{"t1"}) << c.id;
      EXPECT_EQ(summarise_tasks(record).running, 0u) << c.id;
    }
  }
  EXPECT_EQ(std::set<std::string>(settled.idle.begin(), settled.idle.end()), (std::set<std::string>{turn, asking, both}));
  EXPECT_EQ(std::set<std::string>(settled.tasks_closed.begin(), settled.tasks_closed.end()),
            (std::set<std::string>{with_task, both}));
  // A second start finds nothing more to settle.
  SettledSessions again = settle_sessions_after_restart(*rig.state->vq.get(), has_run);
  EXPECT_TRUE(again.idle.empty() && again.tasks_closed.empty());
  EXPECT_EQ(rig.notes(turn), std::vector<std::string>{note});
}

// After what the sessions keep, each service that is there winds down; a
// host whose services never started stops all the same.
TEST(StopHost, TheSecondPhaseWindsDownTheServicesThatAreThere) {
  {
    // Nothing to wind down and no run to end: the stop ends all the same.
    auto bare = std::make_shared<SharedState>(StartSettings{}, "token");
    test::IoThreads io;
    EXPECT_TRUE(io.run(stop_host(bare)).sessions.empty());
    EXPECT_TRUE(bare->quit_list.take_all().empty());
  }
  StopRig rig(false);
  test::SyncRig sync;
  sync.make();
  rig.state->sync.set(sync.sync);
  auto calls = open_call_log(rig.dir.path());
  rig.state->call_log.set(calls);
  auto hubs = std::make_shared<SessionHubs>(rig.io.executor());
  rig.state->hub.set(hubs);
  auto hub = hubs->get_or_make_session_hub("s-1");
  VqState& vq = *rig.state->vq.get();
  Machine box;
  box.id = "m-box";
  box.kind = "ssh";
  box.target = "ann@box";
  auto tunnel = std::make_shared<MachineTunnel>(box, vq.tunnel_deps(box.id));
  vq.tunnels().find_or_put(box.id, tunnel);
  rig.io.run(stop_host(rig.state));
  EXPECT_TRUE(sync.sync->stopped());
  EXPECT_TRUE(calls->stopped());
  EXPECT_TRUE(hub->closed());
  EXPECT_EQ(hubs->find_session_hub("s-1"), nullptr);
  EXPECT_TRUE(tunnel->stopped());
  EXPECT_EQ(vq.tunnels().find(box.id), nullptr);
}

// The last step: each live run, in either table, takes no more input (its
// process reads what was queued, then the end) and loses its kill switch;
// its process goes onto the quit list once. An exited run keeps both.
TEST(StopHost, TheLiveRunsTakeNoMoreInputAndTheirProcessesAreToBeEnded) {
  StopRig rig(false);
  struct Ends {
    std::shared_ptr<SessionRun> run;
    std::optional<InputReceiver> input;
    std::optional<KillReceiver> kill;
  };
  auto make = [&rig](std::int32_t pid, int state) {
    Ends e;
    e.run = make_session_run(rig.io.executor(), SessionRunConfig{});
    auto [in_tx, in_rx] = make_input_queue(rig.io.executor());
    auto [kill_tx, kill_rx] = make_kill_switch(rig.io.executor());
    std::lock_guard lock(e.run->mutex);
    e.run->state.state = state;
    e.run->state.input.emplace(std::move(in_tx));
    e.run->state.input->send("queued\n");
    e.run->state.kill_switch.emplace(std::move(kill_tx));
    e.run->state.process = ProcessEntry{.start_time = 77, .pid = pid, .ppid = 1, .pgid = pid};
    e.input.emplace(std::move(in_rx));
    e.kill.emplace(std::move(kill_rx));
    return e;
  };
  Ends idle = make(4101, kRunIdle);
  Ends starting = make(4102, kRunStarting);
  Ends exited = make(4103, kRunExited);
  rig.runs->insert_run("c-idle", idle.run);
  rig.runs->insert_awaiting("new-1", starting.run);
  rig.runs->insert_run("c-new", starting.run);  // it reported its id: in both tables
  rig.runs->insert_run("c-gone", exited.run);

  rig.io.run(stop_host(rig.state));

  std::vector<std::int32_t> pids;
  for (const ProcessEntry& p : rig.state->quit_list.take_all()) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::int32_t>{4101, 4102}));
  for (Ends* e : {&idle, &starting}) {
    EXPECT_EQ(rig.io.run(e->input->next()), std::optional<std::string>("queued\n"));
    EXPECT_EQ(rig.io.run(e->input->next()), std::nullopt);
    EXPECT_EQ(rig.io.run(e->kill->wait()), KillResult::dropped);
    std::lock_guard lock(e->run->mutex);
    EXPECT_FALSE(e->run->state.input || e->run->state.kill_switch);
  }
  std::lock_guard lock(exited.run->mutex);
  EXPECT_TRUE(exited.run->state.input && exited.run->state.kill_switch);
}

}  // namespace
}  // namespace ax
