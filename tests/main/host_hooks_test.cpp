// The hooks the host installs: the text they answer while their component
// is not in its slot and once the host stops, the connection requests (only
// asked decisions on team connections are recorded), the removal notice and
// the connections-changed note.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/host_hooks.hpp"
#include "runner/session_run.hpp"
#include "server/host_view.hpp"
#include "server/shared_state.hpp"
#include "support/io_threads.hpp"
#include "team_conns/team_world.hpp"

namespace ax {
namespace {

std::shared_ptr<SessionRun> run_of_session(test::IoThreads& io) {
  SessionRunConfig config;
  config.cwd = "/tmp";
  config.session = RunSessionInfo{"00000000-0000-4000-8000-000000000001", "Fix the build", std::nullopt, Json(nullptr)};
  return make_session_run(io.executor(), config);
}

TEST(HostHooks, TextHooksAnswerStartingUntilTheirSlotFillsAndStoppingOnceTheHostStops) {
  test::IoThreads io;
  auto run = run_of_session(io);
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  struct Hook {
    const char* name;
    RunToolHook call;
    const char* tool;
  } hooks[] = {
      {"secret", secret_tool_hook(state), "secret_list"},
      {"page", page_tool_hook(state), "page_list"},
  };
  auto text_of = [&](const Hook& hook) {
    auto answer = io.run(hook.call(hook.tool, Json::object(), run));
    return answer ? std::string("an answer") : answer.error();
  };
  // The secrets and pages services are not in their slots.
  for (const Hook& hook : hooks) EXPECT_EQ(text_of(hook), "Pelorcast is starting: try again in a moment.") << hook.name;
  state->stop.request_stop();
  for (const Hook& hook : hooks) EXPECT_EQ(text_of(hook), "Pelorcast is stopping.") << hook.name;
  state.reset();
  for (const Hook& hook : hooks) EXPECT_EQ(text_of(hook), "Pelorcast is stopping.") << hook.name;
}

Session team_session() {
  Session s;
  s.id = "00000000-0000-4000-8000-000000000001";
  s.title = "Fix the build";
  s.owner = "user-1";
  s.space = SpaceRef{"T", "Team T", "T"};
  return s;
}

TEST(HostHooks, OnlyAskedDecisionsOnTeamConnectionsAreRecorded) {
  test::TeamWorld w;
  w.relay.set_conns(Json{{"T", Json::object()}});
  auto hook = team_connection_request_hook(w.teams);
  auto recorded = [&] {
    return w.teams->calls().with([](Local& l) { return l.personal.size() + l.queue.size(); });
  };
  auto report = [](const char* decision, const char* connection) {
    return Json{{"decision", decision}, {"connection", connection}, {"server", "linear"}, {"tool", "list"}};
  };
  struct Case {
    const char* name;
    const char* kind;
    Json args;
    bool ok;
  } cases[] = {
      {"a personal connection", "connection_log", report("asked-allowed", "cn_00000000000000aa"), false},
      {"a decision nobody asked", "connection_log", report("allowed", "tc_00000000000000aa"), false},
      {"no decision", "connection_log", Json{{"connection", "tc_00000000000000aa"}}, false},
      {"another kind, a personal connection", "connection_note", report("asked-denied", "cn_00000000000000aa"), false},
  };
  for (const Case& c : cases) {
    auto answer = w.run(hook(team_session(), c.kind, c.args));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, (Json{{"ok", c.ok}})) << c.name;
    EXPECT_EQ(recorded(), 0u) << c.name;
  }
  // Asked decisions on a team connection are, under any kind but a check.
  for (const char* decision : {"asked-allowed", "asked-denied"}) {
    auto answer = w.run(hook(team_session(), "connection_log", report(decision, "tc_00000000000000aa")));
    ASSERT_TRUE(answer) << decision;
    EXPECT_EQ(*answer, (Json{{"ok", true}})) << decision;
  }
  auto other_kind = w.run(hook(team_session(), "connection_note", report("asked-denied", "tc_00000000000000bb")));
  ASSERT_TRUE(other_kind);
  EXPECT_EQ(*other_kind, (Json{{"ok", true}}));
  auto delivered = [&] { return w.relay.conns()["teams"]["T"]["calls"]; };
  ASSERT_TRUE(test::poll_until([&] { return delivered().size() == 3; }));
  std::vector<std::string> seen;
  for (const Json& call : delivered()) seen.push_back(call.value("decision", "") + " " + call.value("conn", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"asked-allowed tc_00000000000000aa", "asked-denied tc_00000000000000aa",
                                            "asked-denied tc_00000000000000bb"}));
  // A check is never a report, whatever its fields say: it answers a
  // decision on the call.
  auto check = w.run(hook(team_session(), "connection_check", report("asked-allowed", "tc_00000000000000aa")));
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->contains("ok")) << dump_compact(*check);
  EXPECT_TRUE(check->contains("decision")) << dump_compact(*check);
}

TEST(HostHooks, TheRemovalNoticeKeepsItsKeysInOrder) {
  RemovedNote note;
  note.name = "Studio Mac";
  note.pub = "pk";
  note.source = "host";
  note.at = 1'800'000'000'123;
  EXPECT_EQ(dump_compact(removed_here_notice("host_abc123", note)),
            R"({"id":"removed-here-host_abc123-1800000000123","kind":"removed-here","host":"host_abc123",)"
            R"("name":"Studio Mac","platform":null,"by":null,"source":"host","sessionId":null,)"
            R"("sessionTitle":null,"machineId":null,"at":1800000000123})");
  note.platform = "mac";
  note.by = "dev-1";
  Json given = removed_here_notice("host_abc123", note);
  EXPECT_EQ(given["platform"], "mac");
  EXPECT_EQ(given["by"], "dev-1");
}

// A view that keeps the connections-changed notes it is given.
class NotedView : public HostView {
 public:
  std::string access_token() const override { return "token"; }
  std::uint16_t port() const override { return 0; }
  bool lan() const override { return false; }
  std::optional<std::filesystem::path> web_client_dir() const override { return std::nullopt; }
  bool has_service(HostService) const override { return true; }
  std::optional<std::string> device_id() const override { return std::nullopt; }
  void note_connections_changed(std::optional<std::string> space_id) override {
    std::lock_guard lock(mu);
    notes.push_back(space_id.value_or("<every space>"));
  }
  std::mutex mu;
  std::vector<std::string> notes;
};

TEST(HostHooks, AConnectionsChangeNoteNamesItsSpaceOrEverySpaceAndNothingOnceStopping) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  auto view = std::make_shared<NotedView>();
  state->host_view.set(view);
  auto note = connections_changed_note_hook(state);
  note("space-1");
  note("");
  state->stop.request_stop();
  note("space-2");
  EXPECT_EQ(view->notes, (std::vector<std::string>{"space-1", "<every space>"}));
  state.reset();
  note("space-3");  // the state is gone: nothing to tell
}

}  // namespace
}  // namespace ax
