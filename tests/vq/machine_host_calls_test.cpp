// What the built host does with a machine's host through the machine's
// tunnel: the fake ssh readies a scripted machine host and forwards to it,
// and screens' sockets under /m/<machine>/ws/... reach it.
#include <gtest/gtest.h>

#include <csignal>

#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "support/fake_machine_host.hpp"
#include "support/screen_socket.hpp"
#include "support/test_models.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using Step = test::SocketStep;

constexpr const char* kMachineToken = "machine-token-0123456789abcdefghijklmnop";

std::string machine_answer(const std::string& line) {
  if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"9.9.9"})");
  if (line.starts_with("GET /api/doctor ")) return test::http_reply(200, R"({"found":true,"signedIn":true})");
  return test::http_reply(404, R"({"error":"no_route"})");
}

// The built host with one machine, "Box", whose tunnel is up.
struct TunnelledHost {
  test::FakeMachineHost machine{machine_answer};
  test::VqHost h;
  std::string id;

  explicit TunnelledHost(std::map<std::string, std::string> more = {}) {
    const std::string sha = test::put_fake_build(h.dir / "remote");
    test::write_text(h.dir / "ssh.json",
                     dump_compact(Json{{"rules", test::readied_host_rules(machine.port(), kMachineToken, sha)}}));
    more.emplace("PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string());
    more.emplace("FAKE_SSH_SCRIPT", (h.dir / "ssh.json").string());
    more.emplace("FAKE_SSH_LOG", (h.dir / "ssh.jsonl").string());
    more.emplace("PELORCAST_REMOTE_DIR", (h.dir / "remote").string());
    more.emplace("PELORCAST_CACHE_DIR", (h.dir / "cache").string());
    h.start(more);
    if (!h.host) return;
    auto added = h.call("POST", "/api/vq/machines", R"({"target":"ann@box","name":"Box"})");
    EXPECT_EQ(added.status, 201) << added.body.dump();
    id = added.body["machine"].value("id", "");
    EXPECT_TRUE(test::poll_until([&] { return status() == "connected"; }, 120s)) << status();
  }
  ~TunnelledHost() {
    if (!h.host) return;
    // The stop ends the tunnel's ssh.
    h.host->signal(SIGTERM);
    EXPECT_TRUE(h.host->wait_exit(60s).has_value());
    for (pid_t pid : ssh_pids("-N")) EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
  }
  std::string status() {
    for (const auto& item : h.call("GET", "/api/vq/machines").body.value("machines", Json::array()))
      if (item.value("id", "") == id) return item.value("status", "");
    return "";
  }
  // The fake ssh calls that had `word` among their arguments.
  std::vector<pid_t> ssh_pids(std::string_view word) {
    std::vector<pid_t> out;
    for (auto line : split_lines(test::read_text(h.dir / "ssh.jsonl"))) {
      auto call = parse_lenient(line);
      if (!call || call->value("stdin", "") != "") continue;
      for (const auto& a : (*call)["args"])
        if (a == word) out.push_back((*call)["pid"].get<pid_t>());
    }
    return out;
  }
  std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) out.push_back(text.substr(at, lf - at));
    return out;
  }
};

std::string session_path(int n) { return "/ws/sessions/00000000-0000-4000-8000-00000000000" + std::to_string(n); }

// The close the screen got, as "<code> <reason>".
std::string close_of(test::ScreenSocket& s) {
  Json end = s.next();
  if (!end.is_string() || !end.get<std::string>().starts_with("closed")) return "no close: " + end.dump();
  return std::to_string(s.ws.reason().code) + " " +
         std::string(s.ws.reason().reason.data(), s.ws.reason().reason.size());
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
    boost::beast::websocket::close_reason why(boost::beast::websocket::close_code::normal, "done");
    s.ws.close(why);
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

}  // namespace
}  // namespace ax
