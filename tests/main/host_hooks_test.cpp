// The hooks the host installs: the text they answer while their component
// is not in its slot and once the host stops, the connection requests (only
// asked decisions on team connections are recorded), the removal notice and
// the connections-changed note, the screen notices, the notices that go to
// the person's other devices and the needs' secret mask.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "claude/claude_probe.hpp"
#include "main/host_hooks.hpp"
#include "needs/needs.hpp"
#include "relay/relay_events.hpp"
#include "remote_kit/loopback.hpp"
#include "runner/session_run.hpp"
#include "server/host_view.hpp"
#include "server/shared_state.hpp"
#include "secrets/secret_record.hpp"
#include "secrets/secrets_world.hpp"
#include "support/io_threads.hpp"
#include "sync/sync_rig.hpp"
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
  const std::string& access_token() const override { return token; }
  std::uint16_t port() const override { return 0; }
  bool lan() const override { return false; }
  std::optional<std::filesystem::path> web_client_dir() const override { return std::nullopt; }
  bool has_service(HostService) const override { return true; }
  std::optional<std::string> device_id() const override { return std::nullopt; }
  void note_connections_changed(std::optional<std::string> space_id) override {
    std::lock_guard lock(mu);
    notes.push_back(space_id.value_or("<every space>"));
  }
  std::string token = "token";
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


RelayEvent relay_event(RelayEvent::Kind kind, Json detail) {
  RelayEvent event;
  event.kind = kind;
  event.detail = std::move(detail);
  return event;
}

const Json kPhone = Json{{"id", "phone-1"}, {"name", "Pat's phone"}, {"platform", "ios"}};

TEST(HostHooks, ScreenNoticesKeepTheirKeysInOrderAndSayWhoRemovedTheScreen) {
  const std::int64_t at = 1'800'000'000'123;
  EXPECT_EQ(dump_compact(*screen_notice(relay_event(RelayEvent::Kind::paired, kPhone), at)),
            R"({"id":"screen-paired-phone-1-1800000000123","kind":"screen-paired","screenId":"phone-1",)"
            R"("name":"Pat's phone","platform":"ios","title":"Pat's phone was paired with this computer",)"
            R"("body":"It can see and drive the Claude Code sessions here. If that wasn't you, remove it in )"
            R"(Settings → Devices.","sessionId":"","sessionTitle":"","machineId":"","at":1800000000123})");
  EXPECT_EQ(dump_compact(*screen_notice(
                relay_event(RelayEvent::Kind::renamed,
                            Json{{"id", "phone-1"}, {"name", "Pat's iPhone"}, {"previous", "iPhone"}, {"first", true}}),
                at)),
            R"({"id":"screen-named-phone-1-1800000000123","kind":"screen-named","screenId":"phone-1",)"
            R"("name":"Pat's iPhone","previous":"iPhone","first":true,"title":"","body":"","sessionId":"",)"
            R"("sessionTitle":"","machineId":"","at":1800000000123})");

  struct Case {
    const char* name;
    Json by;
    const char* body;
  } cases[] = {
      {"nobody named", nullptr, "It can't reach this computer any more."},
      {"the screen itself", "phone-1", "It removed itself; it can't reach this computer any more."},
      {"another screen", "tablet-2", "Another of your screens removed it; it can't reach this computer any more."},
  };
  for (const Case& c : cases) {
    auto notice = screen_notice(relay_event(RelayEvent::Kind::removed, Json{{"screen", kPhone}, {"by", c.by}}), at);
    ASSERT_TRUE(notice) << c.name;
    EXPECT_EQ((*notice)["id"], "screen-removed-phone-1-1800000000123") << c.name;
    EXPECT_EQ((*notice)["title"], "Pat's phone was removed from this computer") << c.name;
    EXPECT_EQ((*notice)["body"], c.body) << c.name;
    EXPECT_EQ((*notice)["platform"], "ios") << c.name;
  }
  // A record without its texts still gives every text, empty.
  auto bare = screen_notice(relay_event(RelayEvent::Kind::paired, Json::object()), at);
  EXPECT_EQ((*bare)["screenId"], "");
  EXPECT_EQ((*bare)["platform"], "");
  EXPECT_EQ((*bare)["title"], " was paired with this computer");
  EXPECT_FALSE(screen_notice(relay_event(RelayEvent::Kind::notice_ended, kPhone), at));
}

// A shared state whose notice stream the test hears.
struct NoticeState {
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(StartSettings{}, "token");
  std::shared_ptr<HostNotices> notices = std::make_shared<HostNotices>();
  BroadcastReceiver<Json> heard = notices->subscribe();
  NoticeState() { state->needs.set(std::make_shared<NeedsBoard>(nullptr, notices)); }
  std::vector<Json> take() {
    std::vector<Json> out;
    while (auto got = heard.try_recv())
      if (got->value) out.push_back(*got->value);
    return out;
  }
};

TEST(HostHooks, ScreenEventsReachTheNoticeStreamWhileTheHostRuns) {
  NoticeState n;
  auto hook = screen_event_hook(n.state);
  hook(relay_event(RelayEvent::Kind::paired, kPhone));
  hook(relay_event(RelayEvent::Kind::host_event, kPhone));
  auto heard = n.take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["kind"], "screen-paired");
  EXPECT_GT(heard[0]["at"].get<std::int64_t>(), 0);
  n.state->stop.request_stop();
  hook(relay_event(RelayEvent::Kind::removed, Json{{"screen", kPhone}, {"by", nullptr}}));
  EXPECT_TRUE(n.take().empty());
}

TEST(HostHooks, OnlyNotifyNoticesGoToThePersonsOtherDevices) {
  NoticeState n;
  test::SyncRig rig;
  rig.make();
  n.state->sync.set(rig.sync);
  auto hook = sync_notices_hook(n.state);
  EXPECT_EQ(hook(Json{{"id", "task-failed-s-1-t-1"}, {"kind", "task-failed"}}), 1u);
  EXPECT_EQ(hook(Json{{"id", "event-woke-d1"}, {"kind", "notify"}, {"title", "CI"}, {"body", "passed"}}), 1u);
  auto heard = n.take();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0]["kind"], "task-failed");
  EXPECT_EQ(heard[1]["kind"], "notify");
  auto posted = [&] {
    std::set<std::string> ids;
    for (const Json& r : rig.relay->log("t-1")) ids.insert(r["id"].get<std::string>());
    return ids;
  };
  ASSERT_TRUE(test::eventually([&] { return posted().contains("n.event-woke-d1"); })) << dump_compact(rig.relay->log("t-1"));
  EXPECT_EQ(posted(), (std::set<std::string>{"n.event-woke-d1"}));
}

TEST(HostHooks, ATeamSettingIsPutWithAValueAndRemovedWithout) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  test::SyncRig rig;
  rig.make();
  test::IoThreads io;
  auto hook = team_setting_hook(state, io.executor());
  hook("ds.early", Json{{"type", "pagedesign"}});  // no sync yet: dropped
  state->sync.set(rig.sync);
  auto entry = [&](const std::string& id) -> Json {
    for (const Json& r : rig.relay->log("t-1"))
      if (r["id"] == id) return r;
    return nullptr;
  };
  hook("ds.personal", Json{{"type", "pagedesign"}, {"kind", "builtin"}});
  ASSERT_TRUE(test::eventually([&] { return entry("ds.personal").is_object(); })) << dump_compact(rig.relay->log("t-1"));
  EXPECT_NE(entry("ds.personal").value("deleted", false), true);
  hook("ds.personal", std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return entry("ds.personal").value("deleted", false); }))
      << dump_compact(rig.relay->log("t-1"));
  EXPECT_EQ(entry("ds.early"), nullptr);
}

TEST(HostHooks, SecretRoomNoticesReachTheVaultOnlyWhileTheHostRuns) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  auto hook = secret_room_notice_hook(state);
  test::SecretsWorld world;
  auto notice = [&](const std::string& name) {
    SecretRow row = world.mine(name);
    row.updatedAt = 5;
    row.byDevice = "dev-other";
    return Json{{"type", "secret"}, {"secret", secret_record_json(row)}};
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const SecretRow& r : world.contents().secrets) out.push_back(r.name);
    return out;
  };
  hook(notice("EARLY"));  // no secrets service in its slot yet
  state->secrets.set(world.service);
  hook(Json{{"type", "other"}, {"secret", notice("OTHER")["secret"]}});
  hook(notice("FROM_THE_LAPTOP"));
  state->stop.request_stop();
  hook(notice("LATE"));
  EXPECT_EQ(names(), std::vector<std::string>{"FROM_THE_LAPTOP"});
}

TEST(HostHooks, TheHostsAddressIsEmptyOnceTheHostIsGone) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  state->set_bound_port(4711);
  auto address = host_address_hook(state);
  auto port = host_port_hook(state);
  EXPECT_EQ(address().base, "http://127.0.0.1:4711");
  EXPECT_EQ(address().token, std::optional<std::string>("token"));
  EXPECT_EQ(port(), 4711);
  state.reset();
  EXPECT_EQ(address().base, "");
  EXPECT_EQ(address().token, std::nullopt);
  EXPECT_EQ(port(), 0);
}

TEST(HostHooks, AChangeSignalSaysWhetherAnybodyHeardIt) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  auto signal = change_signal_hook(state->account_changed());
  EXPECT_FALSE(signal());
  auto heard = state->account_changed().subscribe();
  EXPECT_TRUE(signal());
  auto got = heard.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->value);
}

TEST(HostHooks, TheNeedsMaskHidesTheVaultsValuesWhileTheSecretsServiceIsThere) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  auto mask = mask_secrets_hook(state);
  const std::string text = "curl -H 'Authorization: Bearer ghp_0123456789abcdef' https://api.example";
  EXPECT_EQ(mask(text), text) << "no secrets service yet";
  test::SecretsWorld world;
  world.put(world.mine("GH_TOKEN", "ghp_0123456789abcdef"));
  world.put(world.mine("EMPTY", ""));
  state->secrets.set(world.service);
  EXPECT_EQ(mask(text), "curl -H 'Authorization: Bearer [secret GH_TOKEN]' https://api.example");
  EXPECT_EQ(mask("nothing secret"), "nothing secret");
}


// A probe whose `claude` is a script that answers its sign-in check.
std::shared_ptr<ClaudeProbeState> probe_with(std::string program) {
  ClaudeProbeDeps d;
  d.claude_path_setting = [] { return std::optional<std::string>(); };
  d.profiles = [] { return std::vector<ClaudeProfile>(); };
  d.has_profile_key = [](std::string) -> Task<bool> { co_return false; };
  d.child_env = [](std::string, ClaudeProfile) -> Task<ChildEnv> { co_return ChildEnv{}; };
  d.search = [program](std::optional<std::string>) -> Task<std::optional<ClaudeLocation>> {
    co_return ClaudeLocation{program, "path"};
  };
  return std::make_shared<ClaudeProbeState>(d);
}

TEST(HostHooks, TheSignedInAccountsAreThoseTheirSignInCheckReports) {
  test::TempDir dir;
  test::ScopedEnv data("PELORCAST_DATA_DIR", (dir / "data").string());
  test::write_text(dir / "claude", "#!/bin/sh\necho '{\"loggedIn\": true, \"email\": \"pat@example.com\"}'\n");
  std::filesystem::permissions(dir / "claude", std::filesystem::perms::owner_all);
  test::IoThreads io;
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  auto hook = signed_in_account_ids_hook(state);
  EXPECT_EQ(io.run(hook(std::nullopt)), std::nullopt) << "no probe yet";
  state->claude_probe.set(probe_with((dir / "claude").string()));
  EXPECT_EQ(io.run(hook(std::nullopt)), (std::set<std::string>{"claude"}));
  state->stop.request_stop();
  EXPECT_EQ(io.run(hook(std::nullopt)), std::nullopt);
}
}  // namespace
}  // namespace ax
