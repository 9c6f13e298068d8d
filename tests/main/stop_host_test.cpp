// What the stop keeps of the working sessions: remembered for an update
// (resume.json), a note or the task record's loss for a plain quit; with
// nobody working an update's stop deletes a file left from before, a plain
// quit leaves it.
#include "main/stop_host.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "runner/session_run.hpp"
#include "server/shared_state.hpp"
#include "sessions/live_runs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/working_sessions.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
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
  std::string session(const std::string& claude, const std::string& machine = "dev-here") {
    return create_session_record(*store, Json{{"machineId", machine}, {"claudeSessionId", claude}, {"title", "T " + claude},
                                              {"choice", {{"profile", "claude"}, {"permissionMode", "plan"}}}})
        .id;
  }
  std::vector<std::string> notes(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& e : load_last_session_entries(*store, id, 50))
      if (e.value("kind", "") == "note") out.push_back(e["content"].value("text", ""));
    return out;
  }
};

TEST(StopHost, APlainQuitNotesEachWorkingSessionUnlessItsTaskRecordTellsIt) {
  StopRig rig(false);
  const std::string turn = rig.session("c-turn"), both = rig.session("c-both"), tasks_only = rig.session("c-tasks"),
                    tracked = rig.session("c-tracked"), idle = rig.session("c-idle"),
                    elsewhere = rig.session("c-far", "ssh-box");
  rig.run("c-turn", true, {});
  rig.run("c-both", true, {"npm test"});
  rig.run("c-tasks", false, {"watch"});
  rig.run("c-tracked", true, {"build"});
  rig.run("c-idle", false, {});
  rig.run("c-far", true, {});
  // The task store knows this session's running task: its loss tells it.
  rig.state->tasks.get()->apply_session_tasks(tracked, Json::parse(R"([{"id":"t1","state":"running","name":"build"}])"),
                                              std::nullopt);
  keep_working_sessions(*rig.state, rig.dir.path());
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
}

TEST(StopHost, AnUpdatesStopRemembersTheWorkingSessions) {
  StopRig rig(true);
  rig.state->app_link().handle_app_line(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"4.2.0"}})");
  const std::string a = rig.session("c-a"), b = rig.session("c-b");
  rig.session("c-far", "ssh-box");
  rig.run("c-a", true, {}, "phone-1");
  rig.run("c-b", false, {"npm test", ""});
  rig.run("c-far", true, {});
  keep_working_sessions(*rig.state, rig.dir.path());
  auto remembered = read_remembered_json(test::read_text(rig.dir / "resume.json"));
  ASSERT_TRUE(remembered) << remembered.error().message;
  EXPECT_EQ(remembered->version, "4.2.0");
  ASSERT_EQ(remembered->sessions.size(), 2u);
  std::map<std::string, Working> by_id;
  for (const auto& w : remembered->sessions) by_id[w.id] = w;
  EXPECT_EQ(by_id[a], (Working{a, "c-a", "T c-a", true, {}, "plan", "phone-1", "Phone"}));
  EXPECT_EQ(by_id[b], (Working{b, "c-b", "T c-b", false, {"npm test", "a background task"}, "plan", "", ""}));
  EXPECT_TRUE(rig.notes(a).empty());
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

}  // namespace
}  // namespace ax
