// What the built host does with a machine's host through the machine's
// tunnel: the fake ssh readies a scripted machine host and forwards to it,
// and screens' requests and sockets under /m/<machine>/... reach it.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>

#include "common/json_bounded.hpp"
#include "common/json_budget.hpp"
#include "store/machine_rows.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "support/budget_pressure.hpp"
#include "support/fake_machine_host.hpp"
#include "support/fake_team_service.hpp"
#include "support/process_memory.hpp"
#include "support/screen_socket.hpp"
#include "support/test_models.hpp"
#include "vq/tunnelled_host.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Step = test::SocketStep;
using test::kMachineToken;
using test::machine_answer;
using test::TunnelledHost;

std::string session_path(int n) { return "/ws/sessions/00000000-0000-4000-8000-00000000000" + std::to_string(n); }

// The close the screen got, as "<code> <reason>".
std::string close_of(test::ScreenSocket& s) {
  Json end = s.next();
  if (!end.is_string() || !end.get<std::string>().starts_with("closed")) return "no close: " + end.dump();
  return std::to_string(s.close_code()) + " " + s.close_reason();
}

TEST(MachineSockets, ScreensReachTheMachineHostThroughItsTunnel) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_socket_script([](const std::string& line) -> std::vector<Step> {
    if (line.find(session_path(1)) != std::string::npos)
      return {{Step::Kind::send, R"({"t":"hello"})"}, {Step::Kind::receive}, {Step::Kind::close, "bye", 4001}};
    if (line.find(session_path(2)) != std::string::npos) return {{Step::Kind::send, R"({"t":"hello"})"}, {Step::Kind::drop}};
    if (line.find(session_path(3)) != std::string::npos) return {{Step::Kind::close, "", 0}};
    return {{Step::Kind::send, R"({"t":"hello"})"}};
  });
  const std::string base = "/m/" + t.id;

  {
    // Both ways, then the machine host's close with its code and reason.
    test::ScreenSocket s(t.h.host->port(), t.h.token, base + session_path(1) + "?window=w1");
    EXPECT_EQ(s.next(), (Json{{"t", "hello"}}));
    s.send(R"({"t":"answer","id":"a1"})");
    EXPECT_EQ(close_of(s), "4001 bye");
    auto log = t.machine.socket_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), session_path(1) + "?window=w1 " + R"({"t":"answer","id":"a1"})");
  }
  // A connection that ends without a close, or a close without a code,
  // reaches the screen as 1011.
  for (int n : {2, 3}) {
    test::ScreenSocket s(t.h.host->port(), t.h.token, base + session_path(n));
    Json first = s.next();
    if (n == 2) {
      EXPECT_EQ(first, (Json{{"t", "hello"}}));
      first = s.next();
    }
    EXPECT_EQ(first, "closed 1011") << n;
  }
  {
    // The screen's close reaches the machine host.
    test::ScreenSocket s(t.h.host->port(), t.h.token, base + session_path(4));
    EXPECT_EQ(s.next(), (Json{{"t", "hello"}}));
    s.close(1000, "done");
    EXPECT_TRUE(test::poll_until([&] {
      auto log = t.machine.socket_log();
      return std::find(log.begin(), log.end(), session_path(4) + " closed 1000 done") != log.end();
    }, 30s));
  }
  // Every socket carried the machine host's token, and only through the
  // tunnel: the screens never saw it.
  std::size_t upgrades = 0;
  for (const auto& r : t.machine.requests()) {
    if (!r.starts_with("GET /ws/")) continue;
    ++upgrades;
    EXPECT_NE(r.find(std::string("Authorization: Bearer ") + kMachineToken + "\r\n"), std::string::npos) << r;
  }
  EXPECT_EQ(upgrades, 4u);

  // A machine that is not known here closes the socket with the reach's sentence.
  test::ScreenSocket unknown(t.h.host->port(), t.h.token, "/m/ssh-nothere" + session_path(1));
  EXPECT_EQ(close_of(unknown), "1011 That machine is not known here.");

  // This computer is reached over loopback with the host's own token: the
  // same messages as the socket opened directly.
  const std::string here = t.h.call("GET", "/api/vq/machines").body.value("thisMachine", "");
  ASSERT_TRUE(here.starts_with("dev-"));
  test::ScreenSocket direct(t.h.host->port(), t.h.token, session_path(5));
  test::ScreenSocket forwarded(t.h.host->port(), t.h.token, "/m/" + here + session_path(5));
  Json want = direct.next();
  EXPECT_TRUE(want.is_object()) << want.dump();
  EXPECT_EQ(forwarded.next(), want);
}

// The screens' lists follow a tunnel that goes down and comes up again by
// itself: each turn reaches every host event stream as the machine-list
// signal, with nothing asked of the host meanwhile.
TEST(MachineSockets, ATunnelGoingDownAndUpIsSignalledOnTheHostEventStream) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  test::ScreenSocket events(t.h.host->port(), t.h.token, "/ws/vq/events");
  const Json signal{{"t", "changed"}, {"kind", "machine"}};
  // What the start and the machine's addition still had to say.
  while (events.next(2s) != "timeout") {
  }
  // As a screen does: at each signal the list is read again.
  auto next_shown = [&] {
    for (Json m; (m = events.next(60s)).is_object();)
      if (m == signal) return t.status();
    return std::string("no signal");
  };
  // The machine cannot be reached for now: its tunnel's ssh ends and each
  // new run fails.
  const fs::path script = t.h.dir / "ssh.json";
  const Json rules = Json::parse(test::read_text(script));
  Json refusing = rules;
  refusing["rules"].insert(refusing["rules"].begin(),
                           Json{{"match", "uname -sm"}, {"code", 255}, {"stderr", "ssh: connect to host box: Connection refused\n"}});
  test::write_text(script, dump_compact(refusing));
  const std::vector<pid_t> tunnels = t.ssh_pids("-N");
  ASSERT_EQ(tunnels.size(), 1u);
  ASSERT_EQ(::kill(tunnels[0], SIGKILL), 0);
  const std::string down = next_shown();
  EXPECT_NE(down, "connected");
  EXPECT_NE(down, "no signal");
  // Reachable again: a later run brings the tunnel up, through a new ssh.
  test::write_text(script, dump_compact(rules));
  std::vector<std::string> shown;
  while (shown.empty() || (shown.back() != "connected" && shown.back() != "no signal")) shown.push_back(next_shown());
  EXPECT_EQ(shown.back(), "connected") << Json(shown).dump();
  EXPECT_EQ(t.ssh_pids("-N").size(), 2u);
}

TEST(MachineRequests, ScreensRequestsReachTheMachineHostThroughItsTunnel) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions/x/messages?wait=1 ")) return test::http_reply(202, R"({"queued":true})");
    if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"9.9.9"})");
    if (line.starts_with("GET /api/doctor ")) return test::http_reply(200, R"({"found":true,"signedIn":true})");
    return test::http_reply(404, R"({"error":"no_route"})");
  });
  const std::string auth = "Authorization: Bearer " + t.h.token + "\r\n";
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    Json answer;
  } cases[] = {
      {"GET", "/m/" + t.id + "/api/host", "", 200, Json{{"version", "9.9.9"}}},
      {"POST", "/m/" + t.id + "/api/sessions/x/messages?wait=1", R"({"text":"hi"})", 202, Json{{"queued", true}}},
      {"GET", "/m/" + t.id + "/api/missing", "", 404, Json{{"error", "no_route"}}},
      {"GET", "/m/ssh-nothere/api/host", "", 404,
       Json{{"error", "no_machine"}, {"message", "That machine is not known here."}}},
      {"POST", "/m/ssh-nothere/api/sessions/x/messages", R"({"text":"hi"})", 404,
       Json{{"error", "no_machine"}, {"message", "That machine is not known here."}}},
  };
  for (const auto& c : cases) {
    auto r = test::http_request(t.h.host->port(), c.method, c.target, c.body, auth);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(parse_lenient(r->body).value_or(Json()), c.answer) << c.target << " " << r->body;
    EXPECT_NE(r->headers.find("application/json; charset=utf-8"), std::string::npos) << r->headers;
  }
  // The machine host got the body as sent and its own token, never this
  // host's.
  std::string posted;
  for (const auto& r : t.machine.requests()) {
    if (r.starts_with("POST /api/sessions/x/messages?wait=1 ")) posted = r;
    EXPECT_EQ(r.find(t.h.token), std::string::npos);
  }
  EXPECT_TRUE(posted.ends_with(R"({"text":"hi"})")) << posted;
  EXPECT_NE(posted.find(std::string("Authorization: Bearer ") + kMachineToken + "\r\n"), std::string::npos);
}

// While the key file does not read, no run goes to the machine: its
// profile and key would be left out, and the run would go to whatever
// that computer has. Once the file reads, the session starts with both.
TEST(MachineSessions, NoRunGoesToTheMachineWhileTheKeyFileDoesNotRead) {
  test::TempDir lists;
  const std::filesystem::path failing = lists / "failing-reads";
  test::write_text(failing, "");
  TunnelledHost t({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_READS", failing.string()}});
  ASSERT_FALSE(t.id.empty());
  test::write_test_models(t.h.data, "http://127.0.0.1:9/v1");
  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    return machine_answer(line);
  });
  const std::string start = dump_compact(Json{{"folder", "/srv/app"}, {"text", "Fix the box"}, {"machineId", t.id}});
  test::write_text(failing, "model-keys.json\n");
  auto refused = t.h.call("POST", "/api/vq/sessions", start);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.body["error"], "key_file_unreadable") << refused.body;
  EXPECT_NE(refused.body.value("message", "").find("model-keys.json"), std::string::npos) << refused.body;
  EXPECT_EQ(t.machine.count_of("POST /api/sessions "), 0u);

  test::write_text(failing, "");
  auto made = t.h.call("POST", "/api/vq/sessions", start);
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(t.machine.count_of("POST /api/sessions "), 1u);
  for (const auto& r : t.machine.requests()) {
    if (!r.starts_with("POST /api/sessions ")) continue;
    const Json sent = parse_lenient(r.substr(r.find("\r\n\r\n") + 4)).value_or(Json());
    EXPECT_EQ(sent["agentProfile"]["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(sent["agentSecret"], "sk-test");
  }
}

// A session on the machine: its first turn, its title and a later message
// all go to the machine's host through the tunnel, with the run options of
// this computer (its custom profile and key among them).
TEST(MachineSessions, ASessionRunsOnTheMachineHostThroughItsTunnel) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  test::write_test_models(t.h.data, "http://127.0.0.1:9/v1");
  auto messages = std::make_shared<std::atomic<int>>(0);
  t.machine.set_answer([messages](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    if (line.starts_with("POST /api/title ")) return test::http_reply(200, R"({"title":"Box work"})");
    if (line.starts_with("POST /api/sessions/h-1/messages "))
      return ++*messages == 1 ? test::http_reply(409, R"({"error":"not_running"})") : test::http_reply(200, "{}");
    if (line.starts_with("POST /api/sessions/h-1/takeover "))
      return test::http_reply(200, R"({"carried":{"copied":3,"moved":true},"newSession":false})");
    return machine_answer(line);
  });
  auto made = t.h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", "/srv/app"}, {"text", "Fix the box"}, {"machineId", t.id}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["session"].value("id", "");
  EXPECT_EQ(made.body["session"]["machineName"], "Box");
  auto body_of = [&](std::string_view start) {
    Json found;
    for (const auto& r : t.machine.requests()) {
      if (!r.starts_with(start)) continue;
      EXPECT_NE(r.find(std::string("Authorization: Bearer ") + kMachineToken + "\r\n"), std::string::npos);
      found = parse_lenient(r.substr(r.find("\r\n\r\n") + 4)).value_or(Json());
    }
    return found;
  };
  Json first = body_of("POST /api/sessions ");
  EXPECT_EQ(first["cwd"], "/srv/app");
  EXPECT_EQ(first["prompt"], "Fix the box");
  EXPECT_EQ(first["agent"]["profile"], "local");
  EXPECT_EQ(first["agentProfile"]["baseUrl"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(first["agentSecret"], "sk-test");
  EXPECT_TRUE(test::poll_until([&] { return get_session(*t.h.store(), id)->title == "Box work"; }, 60s));
  EXPECT_EQ(body_of("POST /api/title ")["agent"]["model"], "haiku");
  EXPECT_EQ(get_session(*t.h.store(), id)->claude_session_id, "h-1");

  // Its run ended there: taken over with a note of the carry, sent again.
  auto more = t.h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"And the fan"})");
  EXPECT_EQ(more.status, 200) << more.body;
  EXPECT_EQ(messages->load(), 2);
  EXPECT_EQ(body_of("POST /api/sessions/h-1/messages ")["text"], "And the fan");
  EXPECT_EQ(body_of("POST /api/sessions/h-1/takeover ")["mode"], "resume");
  auto notes = load_last_session_entries(*t.h.store(), id, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["content"]["account"], "Local model");
}

// Eight screens keep the host's budget for trees full and nine clients
// loop on a slow route while a session on the machine streams 30
// messages, each an entry of 100 KB, then its result: each message waits
// for room when there is none, the stream read no further meanwhile, so
// every entry is stored in order, none passed over, and the result ends
// the turn.
TEST(MachineSessions, AStreamsMessagesWaitForRoomAndNoneIsPassedOver) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer(test::machine_answer_making_h1);
  constexpr int kMessages = 30;
  const std::string text(100000, 'x');
  t.machine.set_socket_script([&text](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    std::vector<Step> steps;
    for (int i = 0; i < kMessages; ++i) {
      const Json entry{{"uuid", "e" + std::to_string(i)}, {"kind", "assistant"}, {"content", text}};
      steps.push_back({Step::Kind::send, dump_compact(Json{{"t", "entries"}, {"entries", Json::array({entry})}}), 0, 50ms});
    }
    steps.push_back({Step::Kind::send, R"({"t":"result","ok":true})"});
    return steps;
  });
  test::BudgetFillers fillers(t.h.host->port(), t.h.token, 8);
  test::HeldModelTests held(t.h.host->port(), t.h.token, 9, true);
  ASSERT_TRUE(fillers.filling());
  auto made = t.h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", "/srv/app"}, {"text", "Fix the box"}, {"machineId", t.id}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["session"].value("id", "");
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + id);
  // The machine's entries stored, in order (beside any the host adds).
  std::vector<std::string> uuids, want;
  for (int i = 0; i < kMessages; ++i) want.push_back("e" + std::to_string(i));
  EXPECT_TRUE(test::poll_until([&] {
    uuids.clear();
    for (const Json& e : load_last_session_entries(*t.h.store(), id, 2 * kMessages))
      if (const std::string uuid = e.value("uuid", ""); uuid.starts_with("e")) uuids.push_back(uuid);
    return uuids.size() >= want.size();
  }, 240s)) << uuids.size() << " stored";
  EXPECT_EQ(uuids, want);
  EXPECT_TRUE(test::poll_until([&] { return get_session(*t.h.store(), id)->status == "idle"; }, 60s))
      << get_session(*t.h.store(), id)->status;
}

TEST(MachineRemoval, TheHostComesOffAndTheTunnelEnds) {
  Machine other;
  other.id = "ssh-other";
  other.name = "Other's";
  other.kind = "ssh";
  other.device_id = "dev-other";
  other.target = "kim@far";
  TunnelledHost t({}, [&](test::VqHost& h) { put_machine_row(*h.store(), other, false); });
  ASSERT_FALSE(t.id.empty());
  const std::string here = t.h.call("GET", "/api/vq/machines").body.value("thisMachine", "");
  const Json ok{{"ok", true}};

  struct Case {
    std::string target;
    int status;
    Json body;
  } cases[] = {
      {"/api/vq/machines/" + here + "?uninstall=1", 400,
       Json{{"error", "bad_request"}, {"message", "This computer cannot be removed."}}},
      {"/api/vq/machines/ssh-nothere?uninstall=1", 200, ok},
      // Another device's machine: its row goes, no ssh runs.
      {"/api/vq/machines/ssh-other?uninstall=1", 200, ok},
  };
  for (const auto& c : cases) {
    auto a = t.h.call("DELETE", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  EXPECT_EQ(t.remote_runs("service uninstall"), 0u);
  EXPECT_TRUE(get_machine_row(*t.h.store(), "ssh-other")->deleted);

  // This device's ssh machine: the tunnel ends, the host is taken off.
  const auto tunnels = t.ssh_pids("-N");
  ASSERT_EQ(tunnels.size(), 1u);
  auto removed = t.h.call("DELETE", "/api/vq/machines/" + t.id + "?uninstall=1");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, ok);
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(tunnels[0]); }, 30s));
  EXPECT_EQ(t.remote_runs("service uninstall"), 1u);
  EXPECT_EQ(t.remote_runs(R"(rm -rf "$HOME/.ambrodyn/pelorcast/host")"), 1u);
  auto row = get_machine_row(*t.h.store(), t.id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->deleted);
  const Json machines = t.h.call("GET", "/api/vq/machines").body["machines"];
  for (const auto& item : machines) EXPECT_NE(item["id"], t.id);
  // A retry answers and starts nothing for a removed machine; a second
  // removal has nothing to do.
  EXPECT_EQ(t.h.call("POST", "/api/vq/machines/" + t.id + "/retry").body, ok);
  EXPECT_EQ(t.h.call("DELETE", "/api/vq/machines/" + t.id + "?uninstall=1").body, ok);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(t.ssh_pids("-N").size(), 1u);
  EXPECT_EQ(t.remote_runs("service uninstall"), 1u);
  // Without the flag (exactly "1") nothing runs there.
  auto kept = t.h.call("POST", "/api/vq/machines", R"({"target":"ann@box2"})");
  const std::string second = kept.body["machine"].value("id", "");
  EXPECT_EQ(t.h.call("DELETE", "/api/vq/machines/" + second + "?uninstall=yes").body, ok);
  EXPECT_EQ(t.remote_runs("service uninstall"), 1u);
}

// The readying's ssh answers only after an hour: gone at all, it was ended
// by the removal.
TEST(MachineRemoval, AStopEndsTheReadyingUnderWay) {
  test::VqHost h;
  test::write_text(h.dir / "ssh.json",
                   dump_compact(Json{{"rules", Json::array({Json{{"match", "uname -sm"}, {"delay", 3600000}}})}}));
  h.start({{"PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string()},
           {"FAKE_SSH_SCRIPT", (h.dir / "ssh.json").string()},
           {"FAKE_SSH_LOG", (h.dir / "ssh.jsonl").string()}});
  auto added = h.call("POST", "/api/vq/machines", R"({"target":"ann@slow"})");
  ASSERT_EQ(added.status, 201);
  const std::string id = added.body["machine"].value("id", "");
  pid_t looking = 0;
  ASSERT_TRUE(test::poll_until([&] {
    auto text = test::read_text(h.dir / "ssh.jsonl");
    auto call = parse_lenient(text.substr(0, text.find('\n')));
    if (call && call->value("stdin", "") == "" && call->at("args").back().get<std::string>().find("uname -sm") == 0)
      looking = (*call)["pid"].get<pid_t>();
    return looking > 0;
  }));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(test::process_gone(looking));
  EXPECT_EQ(h.call("DELETE", "/api/vq/machines/" + id).body, (Json{{"ok", true}}));
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(looking); }, 120s));
}

// With PELORCAST_DEBUG=1 the far host's wait output reaches the log: the
// machine host's token in its host.json, token fields of its log lines and
// this host's own access token in them are masked.
TEST(MachineDebugLog, TheWaitOutputReachesTheLogWithoutTokens) {
  test::VqHost h;
  const std::string sha = test::put_fake_build(h.dir / "remote");
  const std::string far_token = "far-token-0123456789abcdefghijklmnopqrstuv";
  const std::string refresh = "refresh-0123456789abcdefghij";
  const std::string own_token_mark = "@OWN@";
  auto rule = [](const char* match, std::string out) { return Json{{"match", match}, {"stdout", std::move(out)}}; };
  const std::string runtime = dump_compact(
      Json{{"pid", 4242}, {"port", 41000}, {"url", "http://127.0.0.1:41000/"}, {"version", "0.0.1"}});
  const std::string wait_out = "__VQ_GONE__\n" + runtime + "\n{\n  \"token\": \"" + far_token + "\"\n}\n" +
                               R"({"at":1,"refresh_token":")" + refresh + R"(","note":"kept"})" + "\nseen " +
                               own_token_mark + "\n";
  Json rules = Json::array({rule("uname -sm", "Linux x86_64\n/home/ann\n"), rule("ax-host.sha256", sha + "\n"),
                            rule("service install", "__VQ_SVC__\n__VQ_PID__4242\n__VQ_START__background\n"),
                            rule("kill -0 4242", wait_out)});
  h.start({{"PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string()},
           {"FAKE_SSH_SCRIPT", (h.dir / "ssh.json").string()},
           {"FAKE_SSH_LOG", (h.dir / "ssh.jsonl").string()},
           {"PELORCAST_REMOTE_DIR", (h.dir / "remote").string()},
           {"PELORCAST_CACHE_DIR", (h.dir / "cache").string()},
           {"PELORCAST_DEBUG", "1"}});
  ASSERT_TRUE(h.host);
  // The machine's output names this host's own token, as a log line might.
  std::string out = wait_out;
  out.replace(out.find(own_token_mark), own_token_mark.size(), h.token);
  rules[3]["stdout"] = out;
  test::write_text(h.dir / "ssh.json", dump_compact(Json{{"rules", rules}}));
  auto added = h.call("POST", "/api/vq/machines", R"({"target":"ann@far","name":"Far"})");
  ASSERT_EQ(added.status, 201) << added.body.dump();
  ASSERT_TRUE(test::poll_until([&] { return h.host->err().find("the background host is gone") != std::string::npos; },
                               120s))
      << h.host->err();
  const std::string log = h.host->err();
  EXPECT_NE(log.find("\"token\": \"\u2026\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"refresh_token\":\"\u2026\",\"note\":\"kept\""), std::string::npos) << log;
  EXPECT_NE(log.find("seen \u2026"), std::string::npos) << log;
  for (const std::string& secret : {far_token, refresh, h.token}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(MachineSignIn, TheCommandOpensInATerminalAsOneWord) {
  const std::string command = R"~(claude login --name "$(touch pwned)" `id` $HOME it's)~";
  TunnelledHost t(std::map<std::string, std::string>{{"PELORCAST_TERMINAL", "record"}});
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer([command](const std::string& line) {
    if (line.starts_with("POST /api/spaces/personal/account/sign-in "))
      return test::http_reply(200, dump_compact(Json{{"command", command}}));
    if (line.starts_with("POST /api/spaces/team%2Fx/accounts/p%201/sign-in "))
      return test::http_reply(200, R"({"url":"https://example.com/sign-in"})");
    if (line.starts_with("POST /api/spaces/busy/")) return test::http_reply(409, R"({"error":"busy","message":"Wait."})");
    return machine_answer(line);
  });
  const std::string path = "/api/vq/machines/" + t.id + "/account-sign-in";
  auto signed_in = t.h.call("POST", path, R"({"name":"Work","slug":"work","linkUsual":true})");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body.dump();
  const std::string line =
      R"~(ssh -t -p 2222 -i '~/.ssh/my key' ann@box 'claude login --name "$(touch pwned)" `id` $HOME it'\''s')~";
  EXPECT_EQ(signed_in.body, (Json{{"opened", true}, {"command", line}}));
  EXPECT_EQ(test::read_text(t.h.data / "terminal.log"), line + "\n");
  EXPECT_EQ(test::file_mode(t.h.data / "terminal.log") & 0777, 0600u);
  std::string sent;
  for (const auto& r : t.machine.requests())
    if (r.starts_with("POST /api/spaces/")) sent = r;
  EXPECT_TRUE(sent.ends_with(R"({"commandOnly":true,"name":"Work","slug":"work","linkUsual":true})")) << sent;

  // Run as the terminal runs it, the command reaches ssh as one word that
  // nothing on this computer expanded.
  test::TempDir run;
  auto ran = test::run_program({"sh", "-c", line},
                               {{"PATH", (test::source_dir() / "tests/fakes/ssh").string() + ":" + std::getenv("PATH")},
                                {"FAKE_SSH_LOG", (run / "ssh.jsonl").string()},
                                {"HOME", run.path().string()}},
                               "");
  auto call = parse_lenient(test::read_text(run / "ssh.jsonl").substr(0, test::read_text(run / "ssh.jsonl").find('\n')));
  ASSERT_TRUE(call) << ran.err;
  EXPECT_EQ((*call)["args"], (Json::array({"-t", "-p", "2222", "-i", "~/.ssh/my key", "ann@box", command})));
  EXPECT_FALSE(std::filesystem::exists(run / "pwned"));

  // Other answers of the machine's host are passed on; no terminal opens.
  struct Passed {
    const char* body;
    int status;
    Json answer;
  } passed[] = {
      {R"({"space":"team/x","profile":"p 1"})", 200, Json{{"url", "https://example.com/sign-in"}}},
      {R"({"space":"busy"})", 409, Json{{"error", "busy"}, {"message", "Wait."}}},
  };
  for (const auto& p : passed) {
    auto a = t.h.call("POST", path, p.body);
    EXPECT_EQ(a.status, p.status) << p.body;
    EXPECT_EQ(a.body, p.answer) << p.body;
  }
  EXPECT_EQ(test::read_text(t.h.data / "terminal.log"), line + "\n");
  // A row that arrives from another device with a target ssh would read
  // as an option is refused before the machine's host is asked, and no
  // terminal opens: its ProxyCommand never runs here.
  auto row = get_machine_row(*t.h.store(), t.id);
  ASSERT_TRUE(row);
  for (const std::string& target : {"-oProxyCommand=touch " + (run / "pwned").string(), std::string("ann@box;id")}) {
    Machine synced = row->machine;
    synced.target = target;
    put_machine_row(*t.h.store(), synced, false);
    auto sign_ins = [&] {
      std::size_t n = 0;
      for (const auto& r : t.machine.requests()) n += r.starts_with("POST /api/spaces/") ? 1 : 0;
      return n;
    };
    const std::size_t asked = sign_ins();
    auto a = t.h.call("POST", path, R"({"name":"Work"})");
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.body, (Json{{"error", "bad_request"}, {"message", "Use user@host or a Host from ~/.ssh/config."}}))
        << target;
    EXPECT_EQ(sign_ins(), asked) << target;
  }
  EXPECT_EQ(test::read_text(t.h.data / "terminal.log"), line + "\n");
  EXPECT_FALSE(std::filesystem::exists(run / "pwned"));
  put_machine_row(*t.h.store(), row->machine, false);
  // Only an ssh machine signs in from here.
  const std::string here = t.h.call("GET", "/api/vq/machines").body.value("thisMachine", "");
  for (const std::string& id : {here, std::string("ssh-nothere")}) {
    auto a = t.h.call("POST", "/api/vq/machines/" + id + "/account-sign-in", "{}");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (Json{{"error", "not_ssh"}, {"message", "Sign in on that machine itself."}}));
  }
}

// The session's stream on the machine's host is mirrored here through the
// tunnel: its entries and status reach the store, its screen hears that
// the machine is reachable and gets the entries, the host's close is told
// once and the link comes back 3 s later.
// The Claude accounts of a machine: what its host answers for each space
// becomes that space's group, a refusal with its code and a plain-text
// failure with the status.
TEST(MachineAccounts, EachSpacesGroupShowsWhatTheMachineAnswered) {
  test::FakeTeamService site;
  site.configure(Json::parse(R"({"sub":"u-1","user":{"name":"Ann","email":"ann@example.com"},
    "teams":[{"id":"t1","name":"Acme","slug":"acme","role":"member"}]})"));
  TunnelledHost t({{"AMBRODYN_SITE", site.url() + "/"}}, [](test::VqHost& h) { h.sign_in("u-1"); });
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("GET /api/spaces/personal/accounts "))
      return test::http_reply(401, R"({"error":"unauthorized"})", "Content-Type: application/json\r\n");
    if (line.starts_with("GET /api/spaces/t1/accounts?spaceName=Acme&spaceSlug=acme "))
      return test::http_reply(500, "it broke", "Content-Type: text/plain\r\n");
    return machine_answer(line);
  });
  auto answer = t.h.call("GET", "/api/claude-accounts?machine=" + t.id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["machine"], (Json{{"id", t.id}, {"name", "Box"}, {"kind", "ssh"}, {"isThis", false}}));
  ASSERT_EQ(answer.body["groups"].size(), 2u) << answer.body;
  const Json& personal = answer.body["groups"][0];
  EXPECT_EQ(personal["space"]["id"], "personal");
  EXPECT_EQ(personal["accounts"], Json::array());
  EXPECT_EQ(personal["error"], "unauthorized");
  EXPECT_EQ(personal["code"], "unauthorized");
  const Json& team = answer.body["groups"][1];
  EXPECT_EQ(team["space"], Json::parse(R"({"id":"t1","name":"Acme","slug":"acme","role":"member"})"));
  EXPECT_EQ(team["accounts"], Json::array());
  EXPECT_EQ(team["found"], nullptr);
  EXPECT_EQ(team["error"], "The machine answered 500");
  EXPECT_EQ(team["code"], nullptr);
  EXPECT_EQ(t.machine.count_of("GET /api/spaces/"), 2u);
}

// A machine's answers are read within the host's budget for trees: one of
// 20 MB in one text is read and passed on whole; one of 40 MB of empty
// objects (a tree of gigabytes, which the host built whole before) is
// refused as its tree passes its share, the group saying why, and the
// host's peak stays far under what reading it whole took.
TEST(MachineAccounts, AMachinesAnswerIsReadWithinTheBudgetForTrees) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  std::string wide = R"({"accounts":[)";
  while (wide.size() < 40000000) wide += "{},";
  wide.back() = ']';
  wide += "}";
  const std::string label(20000000, 'l');
  const std::string large = dump_compact(Json{{"accounts", Json::array({Json{{"id", "a"}, {"label", label}}})}});
  struct Row {
    const char* name;
    const std::string* body;
    Json group;  // what the personal group says
  };
  const Row rows[] = {
      {"20 MB in one text", &large, Json{{"accounts", Json::array({Json{{"id", "a"}, {"label", label}}})}}},
      {"40 MB of empty objects", &wide,
       Json{{"accounts", Json::array()},
            {"error", "The machine's answer is not read: what it holds would take more than 114 MiB of memory."},
            {"code", "too_large"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reply = test::http_reply(200, *row.body, "Content-Type: application/json\r\n");
    t.machine.set_answer([&reply](const std::string& line) {
      if (line.starts_with("GET /api/spaces/personal/accounts ")) return reply;
      return machine_answer(line);
    });
    const pid_t pid = t.h.host->pid();
    const auto mapped_mib = [pid] { return test::memory_mib(pid, "RssFile") + test::memory_mib(pid, "RssShmem"); };
    const std::size_t before = test::memory_mib(pid, "RssAnon");
    const std::size_t mapped_before = mapped_mib();
    test::reset_memory_peak(pid);
    auto answer = t.h.call("GET", "/api/claude-accounts?machine=" + t.id);
    const std::size_t peak = test::memory_mib(pid, "VmHWM");
    ASSERT_EQ(answer.status, 200) << dump_compact(answer.body).substr(0, 300);
    ASSERT_EQ(answer.body["groups"].size(), 1u);
    const Json& personal = answer.body["groups"][0];
    for (auto it = row.group.begin(); it != row.group.end(); ++it)
      EXPECT_EQ(personal[it.key()], it.value()) << it.key() << ": " << dump_compact(personal[it.key()]).substr(0, 300);
    // The answer's text, as curl gathers it and as it is passed on, and
    // at most the tree's share beside it.
    const std::size_t mapped = std::max(mapped_before, mapped_mib());
    EXPECT_LT(peak, before + mapped + 4 * (row.body->size() >> 20) + 120)
        << before << " MiB of its own before, " << mapped << " MiB mapped after";
  }
}

// The machine carries out what the person sent and answers with a text
// whose tree passes its share (40 MB of empty objects): a message is
// answered as sent, a Stop as stopped with the sentence that it went
// through and its answer is not read, a take-over the machine refused with
// its own status; each went to the machine once. Before, each was
// answered 502 too_large, as if it had failed, and sending again made it
// twice.
TEST(MachineSessions, WhatTheMachineCarriedOutIsNeverAnsweredAsFailed) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  std::string wide = R"({"queued":false,"pad":[)";
  while (wide.size() < 40000000) wide += "{},";
  wide.back() = ']';
  wide += "}";
  const std::string reply = test::http_reply(200, wide, "Content-Type: application/json\r\n");
  const std::string refusal = test::http_reply(409, wide, "Content-Type: application/json\r\n");
  t.machine.set_answer([&](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    if (line.starts_with("POST /api/sessions/h-1/messages ") || line.starts_with("POST /api/sessions/h-1/interrupt "))
      return reply;
    if (line.starts_with("POST /api/sessions/h-1/takeover ")) return refusal;
    return machine_answer(line);
  });
  auto made = t.h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", "/srv/app"}, {"text", "Fix the box"}, {"machineId", t.id}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["session"].value("id", "");
  const std::string why = "its answer is not read: what it holds would take more than 114 MiB of memory.";

  auto sent = t.h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"And the fan"})");
  EXPECT_EQ(sent.status, 200) << dump_compact(sent.body).substr(0, 300);
  EXPECT_EQ(t.machine.count_of("POST /api/sessions/h-1/messages "), 1u);
  EXPECT_NE(get_session(*t.h.store(), id)->status, "failed");

  auto stopped = t.h.call("POST", "/api/vq/sessions/" + id + "/stop", "{}");
  EXPECT_EQ(stopped.status, 200) << dump_compact(stopped.body).substr(0, 300);
  EXPECT_EQ(stopped.body["warning"], "It went through on the machine, but " + why);
  EXPECT_EQ(t.machine.count_of("POST /api/sessions/h-1/interrupt "), 1u);
  EXPECT_EQ(get_session(*t.h.store(), id)->status, "stopped");

  auto driven = t.h.call("POST", "/api/vq/sessions/" + id + "/drive", "{}");
  EXPECT_EQ(driven.status, 409) << dump_compact(driven.body).substr(0, 300);
  EXPECT_EQ(driven.body["error"], "answer_not_read");
  EXPECT_EQ(driven.body["message"], "The machine answered 409 Conflict, but " + why);
}

// A host of the previous release sends a session's whole history as one
// message: 100,000 short entries (10.6 MB, a tree past any reading's
// share), among them one entry whose own tree is past its share. The
// history is read a piece at a time: every other entry is stored, in
// order, the one that can never be read is said once in the log, and the
// stream goes on (the next message is applied), never made again. Before,
// the message was refused, the stream closed 1009 and made again every
// 3 s, and the session was never mirrored.
TEST(MachineSessions, AHistoryTooLargeToReadWholeIsReadAPieceAtATime) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer(test::machine_answer_making_h1);
  constexpr int kEntries = 100000;
  std::string history = R"({"t":"history","entries":[)";
  for (int i = 0; i < kEntries; ++i) {
    if (i > 0) history += ',';
    if (i == kEntries / 2) {
      std::string wide = R"({"uuid":"wide","kind":"assistant","content":[)";
      while (wide.size() < 4000000) wide += "[],";
      wide.back() = ']';
      history += wide + "}";
      continue;
    }
    history += dump_compact(Json{{"uuid", "e" + std::to_string(i)}, {"kind", "user"},
                                 {"content", "A short message of the history, number " + std::to_string(i)}});
  }
  history += "]}";
  ASSERT_FALSE(parse_lenient_within(history, TreeBudget::host().share_for(history.size())));
  auto opened = std::make_shared<std::atomic<int>>(0);
  t.machine.set_socket_script([opened, &history](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    ++*opened;
    return {{Step::Kind::send, history},
            {Step::Kind::send, R"({"t":"run","run":{"state":"busy","approvals":[]}})"},
            {Step::Kind::receive}};
  });
  auto made = t.h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", "/srv/app"}, {"text", "Fix the box"}, {"machineId", t.id}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["session"].value("id", "");
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + id);
  std::vector<std::string> uuids;
  EXPECT_TRUE(test::poll_until([&] {
    uuids.clear();
    for (const Json& e : load_last_session_entries(*t.h.store(), id, 2 * kEntries))
      if (const std::string uuid = e.value("uuid", ""); uuid.starts_with("e")) uuids.push_back(uuid);
    return uuids.size() >= kEntries - 1;
  }, 240s)) << uuids.size() << " stored";
  ASSERT_EQ(uuids.size(), kEntries - 1u);
  std::vector<std::string> want;
  for (int i = 0; i < kEntries; ++i)
    if (i != kEntries / 2) want.push_back("e" + std::to_string(i));
  EXPECT_TRUE(uuids == want);
  // The message after it is applied: the stream went on.
  EXPECT_TRUE(test::poll_until([&] { return get_session(*t.h.store(), id)->status == "running"; }, 60s))
      << get_session(*t.h.store(), id)->status;
  EXPECT_EQ(opened->load(), 1);
  const std::string said = "An entry of session " + id +
                           " from its host is passed over: what it holds would take more than 48 MiB of memory to read.";
  const std::string err = t.h.host->err();
  EXPECT_NE(err.find(said), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find(said), err.rfind(said));
}

TEST(MachineSessions, TheMachineSessionsStreamIsMirroredThroughTheTunnel) {
  TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    return machine_answer(line);
  });
  auto opened = std::make_shared<std::atomic<int>>(0);
  t.machine.set_socket_script([opened](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    if (++*opened > 1) return {{Step::Kind::send, R"({"t":"state","state":"idle"})"}};
    return {{Step::Kind::send, R"({"t":"entries","entries":[{"uuid":"e1","kind":"user","content":"Fix the box"}]})"},
            {Step::Kind::send, R"({"t":"run","run":{"state":"busy","approvals":[]}})"},
            {Step::Kind::send, R"({"t":"partial","text":"Fix"})"},
            {Step::Kind::send, R"({"t":"partial","text":"Fixed."})"},
            {Step::Kind::send, R"({"t":"entries","entries":[{"uuid":"e2","kind":"assistant","content":"Fixed."}]})",
             0, 2s},
            {Step::Kind::send, R"({"t":"result","ok":true})", 0, 1s},
            {Step::Kind::close, "", 1000, 1s}};
  });
  auto made = t.h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", "/srv/app"}, {"text", "Fix the box"}, {"machineId", t.id}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["session"].value("id", "");
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + id);
  std::vector<Json> seen;
  bool closed_told = false;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!closed_told && std::chrono::steady_clock::now() < deadline) {
    Json m = screen.next();
    if (!m.is_object()) break;
    seen.push_back(m);
    closed_told = m == Json{{"t", "machine"}, {"reachable", false}};
  }
  EXPECT_TRUE(closed_told) << Json(seen).dump();
  bool reachable = false, fixed = false, streamed = false;
  for (const auto& m : seen) {
    reachable = reachable || m == Json{{"t", "machine"}, {"reachable", true}};
    fixed = fixed || ((m["t"] == "entries" || m["t"] == "history") && m.dump().find("Fixed.") != std::string::npos);
    // The live text, however many of its steps this screen missed.
    streamed = streamed || m == Json{{"t", "partial"}, {"text", "Fixed."}};
  }
  EXPECT_TRUE(reachable) << Json(seen).dump();
  EXPECT_TRUE(fixed) << Json(seen).dump();
  EXPECT_TRUE(streamed) << Json(seen).dump();
  auto entries = load_last_session_entries(*t.h.store(), id, 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["content"], "Fixed.");
  auto row = get_session(*t.h.store(), id);
  EXPECT_EQ(row->preview, "Fixed.");
  EXPECT_EQ(row->status, "idle");
  // The session's screen still watches: the link is opened again.
  EXPECT_TRUE(test::poll_until([&] { return opened->load() == 2; }, 60s));
}

// A person's Stop ends "stopped" whichever lands first: the turn's end
// (its "result", not ok, as an interrupted turn's is) or the stop's own
// write after the host's answer. The machine's host holds one until the
// other is in: the turn's end before it answers the interrupt, or after the
// stop was answered; or even the turn's first "busy" report until after
// the stop was written (a slow link: the Stop came right after the start).
// The screen is shown the session stopped, before or after the idle state
// the turn's end brings; it never sees it failed, nor running again once
// stopped.
TEST(MachineSessions, AStopEndsStoppedWhicheverOfItsWriteAndTheTurnsReportsComesFirst) {
  enum class Order { end_first, write_first, busy_late };
  for (const Order order : {Order::end_first, Order::write_first, Order::busy_late}) {
    SCOPED_TRACE(order == Order::end_first     ? "the turn's end first"
                 : order == Order::write_first ? "the stop's write first"
                                               : "the turn's first report after the stop's write");
    TunnelledHost t;
    ASSERT_FALSE(t.id.empty());
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> end_may_go = ended->get_future().share();
    auto busy = std::make_shared<std::promise<void>>();
    std::shared_future<void> busy_may_go = busy->get_future().share();
    if (order != Order::busy_late) busy->set_value();
    auto id = std::make_shared<std::string>();
    test::VqHost* host = &t.h;
    t.machine.set_answer([=](const std::string& line) {
      if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
      if (line.starts_with("POST /api/sessions/h-1/interrupt ")) {
        if (order == Order::end_first) {
          // The turn's end goes out and is taken in before the answer.
          ended->set_value();
          EXPECT_TRUE(test::poll_until([&] { return get_session(*host->store(), *id)->status != "running"; }, 60s));
        }
        return test::http_reply(200, R"({"run":{"state":"busy"}})");
      }
      return machine_answer(line);
    });
    t.machine.set_socket_script([end_may_go, busy_may_go](const std::string& line) -> std::vector<Step> {
      if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
      Step first{Step::Kind::send, R"({"t":"run","run":{"state":"busy","approvals":[]}})"};
      first.hold = [busy_may_go] { busy_may_go.wait_for(120s); };
      // An older host's end of the cut turn: nothing in it says a Stop cut it.
      Step end{Step::Kind::send, R"({"t":"result","ok":false,"text":""})"};
      end.hold = [end_may_go] { end_may_go.wait_for(120s); };
      return {first, end, {Step::Kind::send, R"({"t":"state","state":"idle"})"}};
    });
    auto made = t.h.call("POST", "/api/vq/sessions",
                         dump_compact(Json{{"folder", "/srv/app"}, {"text", "Keep going"}, {"machineId", t.id}}));
    ASSERT_EQ(made.status, 201) << made.body;
    *id = made.body["session"].value("id", "");
    test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + *id);
    std::vector<Json> seen;
    // What the screen is sent, until `last`.
    auto read_until = [&](const std::function<bool(const Json&)>& last) {
      for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        Json m = screen.next();
        if (!m.is_object()) return;
        seen.push_back(m);
        if (last(m)) return;
      }
    };
    if (order == Order::busy_late) {
      // The person presses Stop as soon as the screen shows the session.
      read_until([](const Json& m) { return m["t"] == "tasks"; });
    } else {
      // The person presses Stop on the turn the screen shows under way.
      read_until([](const Json& m) { return m["t"] == "run" && m["run"].is_object(); });
      ASSERT_FALSE(seen.empty());
      ASSERT_EQ(seen.back()["t"], "run") << Json(seen).dump();
    }

    auto stopped = t.h.call("POST", "/api/vq/sessions/" + *id + "/stop", R"({"device":"laptop-1"})");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(get_session(*t.h.store(), *id)->status, "stopped");
    if (order == Order::busy_late) busy->set_value();
    if (order != Order::end_first) ended->set_value();
    // Until the idle state after the turn's end is relayed and the session
    // is shown stopped. The screen hears of the record's change through
    // the store, beside the host's reports: when the turn's end wrote it,
    // that may come after the idle state.
    bool idle = false, shown_stopped = false;
    read_until([&](const Json& m) {
      idle = idle || m == Json{{"t", "state"}, {"state", "idle"}};
      shown_stopped = shown_stopped || (m.value("t", "") == "session" && m["session"].value("status", "") == "stopped");
      return idle && shown_stopped;
    });
    EXPECT_TRUE(idle) << Json(seen).dump();
    const std::vector<std::string> statuses = test::shown_statuses(seen);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 0) << Json(seen).dump();
    auto first_stopped = std::find(statuses.begin(), statuses.end(), "stopped");
    ASSERT_NE(first_stopped, statuses.end()) << Json(seen).dump();
    EXPECT_TRUE(std::all_of(first_stopped, statuses.end(), [](const std::string& s) { return s == "stopped"; }))
        << Json(seen).dump();
    EXPECT_EQ(get_session(*t.h.store(), *id)->status, "stopped");
  }
}

// The machine's host comes back without the turn it ran (it ended without
// its stop): on the stream opened again, its "norun" leaves the session
// idle with the quit note, and its screen sees both. A message sent while
// that stream was opening speaks for the session instead: its run may be
// there by then.
TEST(MachineSessions, AHostThatCameBackWithoutTheTurnLeavesTheSessionIdleWithTheNote) {
  const std::string note = "Pelorcast quit while this session was working: its turn was interrupted. Send a message to "
                           "carry on.";
  for (const bool message_meanwhile : {false, true}) {
    SCOPED_TRACE(message_meanwhile ? "a message while the stream opens" : "nothing sent");
    TunnelledHost t;
    ASSERT_FALSE(t.id.empty());
    t.machine.set_answer([](const std::string& line) {
      if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
      if (line.starts_with("POST /api/sessions/h-1/messages ")) return test::http_reply(200, "{}");
      return machine_answer(line);
    });
    auto sent = std::make_shared<std::promise<void>>();
    std::shared_future<void> sent_future = sent->get_future().share();
    auto opened = std::make_shared<std::atomic<int>>(0);
    t.machine.set_socket_script([=](const std::string& line) -> std::vector<Step> {
      if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
      if (++*opened == 1)
        return {{Step::Kind::send, R"({"t":"run","run":{"state":"busy","approvals":[]}})"},
                {Step::Kind::drop, "", 0, 1s}};
      Step norun{Step::Kind::send, R"({"t":"norun"})"};
      if (message_meanwhile) norun.hold = [sent_future] { sent_future.wait_for(120s); };
      std::vector<Step> steps{{Step::Kind::send, R"({"t":"history","entries":[]})"}, norun};
      // After it, the run of the message sent meanwhile.
      if (message_meanwhile) steps.push_back({Step::Kind::send, R"({"t":"state","state":"busy"})"});
      return steps;
    });
    auto made = t.h.call("POST", "/api/vq/sessions",
                         dump_compact(Json{{"folder", "/srv/app"}, {"text", "Keep going"}, {"machineId", t.id}}));
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = made.body["session"].value("id", "");
    test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + id);
    if (message_meanwhile) {
      ASSERT_TRUE(test::poll_until([&] { return opened->load() == 2; }, 60s));
      auto more = t.h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"And the fan"})");
      EXPECT_EQ(more.status, 200) << more.body;
      sent->set_value();
    }
    // Until the screen saw the note and the session idle, or the state
    // the host reported after its "norun".
    std::vector<Json> seen;
    bool noted = false, idle = false, after = false;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      Json m = screen.next();
      if (!m.is_object()) break;
      seen.push_back(m);
      noted = noted || (m["t"] == "entries" && m.dump().find(note) != std::string::npos);
      idle = idle || (m["t"] == "session" && m["session"]["status"] == "idle");
      after = m == Json{{"t", "state"}, {"state", "busy"}};
      if ((noted && idle) || after) break;
    }
    EXPECT_EQ(noted, !message_meanwhile) << Json(seen).dump();
    EXPECT_EQ(idle, !message_meanwhile) << Json(seen).dump();
    EXPECT_EQ(after, message_meanwhile) << Json(seen).dump();
    EXPECT_EQ(get_session(*t.h.store(), id)->status, message_meanwhile ? "running" : "idle");
    auto entries = load_last_session_entries(*t.h.store(), id, 10);
    const bool stored = !entries.empty() && entries.back()["content"]["text"] == note;
    EXPECT_EQ(stored, !message_meanwhile);
  }
}

}  // namespace
}  // namespace ax
