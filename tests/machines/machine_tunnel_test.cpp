// The ssh tunnel to a machine's host, driven through the fake ssh (which
// forwards like ssh -N -L does) to a scripted machine host on loopback,
// with the machine host readied by a stand-in and the waits on a clock
// the test drives.
#include "machines/machine_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "service/service_status.hpp"
#include "support/test_support.hpp"
#include "support/fake_machine_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::poll_until;
using test::DrivenClock;
using test::FakeMachineHost;
using test::prepared_at;

struct TunnelRig {
  test::TempDir dir;
  std::optional<ScopedEnv> ssh, script, log, config;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
  std::mutex mu;
  std::vector<std::pair<TunnelState, std::string>> history;
  std::atomic<int> owner_asks{0};  // how often the forward's owner was asked
  std::shared_ptr<MachineTunnel> tunnel;
  // Where the stand-in readying finds the machine's host (a host started
  // again listens elsewhere).
  std::shared_ptr<std::atomic<std::uint16_t>> host_port;

  // `ready_for_real`: the machine is readied by prepare_machine_host
  // through the fake ssh instead of the stand-in.
  TunnelRig(std::uint16_t port, const Json& rules = Json::array(), std::function<bool(std::uint16_t)> ours = {},
            bool ready_for_real = false)
      : host_port(std::make_shared<std::atomic<std::uint16_t>>(port)) {
    test::write_text(dir / "script.json", dump_compact(Json{{"rules", rules}}));
    ssh.emplace("PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string());
    script.emplace("FAKE_SSH_SCRIPT", (dir / "script.json").string());
    log.emplace("FAKE_SSH_LOG", (dir / "calls.jsonl").string());
    config.emplace("PELORCAST_SSH_CONFIG", std::nullopt);
    Machine m;
    m.id = "ssh-rig";
    m.kind = "ssh";
    m.target = "ann@box";
    TunnelDeps deps;
    deps.ex = io.get_executor();
    if (!ready_for_real)
      deps.prepare = [at = host_port](Machine, PrepareProgress progress) {
        return prepared_at(at->load(), "secret-token", std::move(progress));
      };
    auto clk = clock;
    deps.sleep = [clk](std::chrono::milliseconds d) { return clk->sleep(d); };
    deps.port_is_ours = [this, ours = std::move(ours)](std::uint16_t port) {
      owner_asks.fetch_add(1);
      if (ours) return ours(port);
      auto owner = listener_uid(port);
      return owner && *owner == ::getuid();
    };
    deps.changed = [this] {
      auto v = tunnel->view();
      std::lock_guard lock(mu);
      history.emplace_back(v.state, v.message.value_or(""));
    };
    tunnel = std::make_shared<MachineTunnel>(m, std::move(deps));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~TunnelRig() {
    tunnel->stop_machine_tunnel();
    clock->released.set(1'000'000);
    // The loop goes only once the tunnels' ssh processes have ended.
    for (const Json& call : tunnel_calls())
      EXPECT_TRUE(poll_until([&] { return test::process_gone(call["pid"].get<pid_t>()); }, 30s)) << call;
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::optional<std::string> run() {
    auto f = boost::asio::co_spawn(io, tunnel->run_machine_tunnel(), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
  }
  std::vector<std::pair<TunnelState, std::string>> seen() {
    std::lock_guard lock(mu);
    return history;
  }
  // The calls of the fake ssh whose arguments hold `part` (the call
  // lines, not their input); the tunnel calls by default.
  std::vector<Json> tunnel_calls(std::string_view part = "\"-N\"") {
    std::vector<Json> out;
    const std::string text = test::read_text(dir / "calls.jsonl");
    for (auto line : split_keeping_empty(text, '\n')) {
      auto j = parse_lenient(line);
      if (j && j->value("stdin", "") == "" && (*j)["args"].dump().find(part) != std::string::npos)
        out.push_back(*j);
    }
    return out;
  }
};

std::string host_ok(const std::string& line) {
  if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"9.9.9"})");
  return test::http_reply(404, "nope");
}

TEST(TunnelPieces, StderrTailAndFailureMessages) {
  std::string tail;
  append_stderr_tail(tail, std::string(9999, 'a') + "é");
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_TRUE(tail.ends_with("é"));
  std::string cut;
  append_stderr_tail(cut, "x" + std::string(3, 'b') + "éé", 3);  // the cut falls inside the first é
  EXPECT_EQ(cut, "é");

  struct Case {
    const char* error;
    bool suffixed;
  } cases[] = {{"ann@box: Permission denied (publickey).", true},
               {"PERMISSION DENIED", true},
               {"Connection refused", false},
               {"The tunnel did not come up.", false}};
  for (const auto& c : cases) {
    std::string want = std::string(c.error) + (c.suffixed ? std::string(kTunnelPasswordsSuffix) : "");
    EXPECT_EQ(tunnel_failure_message(c.error), want) << c.error;
  }
}

TEST(MachineTunnel, ComesUpThroughTheForwardAndReconnectsWhenSshEnds) {
  FakeMachineHost host(host_ok);
  TunnelRig rig(host.port());
  EXPECT_EQ(rig.run(), std::nullopt);
  auto v = rig.tunnel->view();
  EXPECT_EQ(v.state, TunnelState::up);
  EXPECT_EQ(v.base_url, "http://127.0.0.1:" + std::to_string(v.local_port));
  EXPECT_EQ(v.warning, "Pelorcast's service didn't start: no bus");
  EXPECT_EQ(rig.tunnel->reconnect_delay_ms(), 2000u);
  EXPECT_LT(rig.clock->shorts(), 61u);  // it answered once ssh listened
  EXPECT_NE(host.server.last_request().find("Authorization: Bearer secret-token"), std::string::npos);
  auto seen = rig.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(TunnelState::connecting, std::string("Connecting…")));
  EXPECT_EQ(seen[1], std::pair(TunnelState::connecting, std::string("Looking at the machine…")));
  EXPECT_EQ(seen.back(), std::pair(TunnelState::up, std::string()));
  // The forward goes where the prepared host listens, and its token is
  // nowhere on ssh's command line.
  auto calls = rig.tunnel_calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string args = calls[0]["args"].dump();
  EXPECT_NE(args.find(":127.0.0.1:" + std::to_string(host.server.port())), std::string::npos) << args;
  EXPECT_NE(args.find("ExitOnForwardFailure=yes"), std::string::npos);
  EXPECT_EQ(args.find("secret-token"), std::string::npos);

  // The forward's owner was asked until it was this user's, then it is
  // known for as long as this ssh runs: the callers ask nothing more.
  const int asked = rig.owner_asks.load();
  EXPECT_GE(asked, 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.tunnel->port_is_ours(v.local_port));
  EXPECT_FALSE(rig.tunnel->port_is_ours(static_cast<std::uint16_t>(v.local_port + 1)));
  EXPECT_EQ(rig.owner_asks.load(), asked);

  // ssh ends by itself: down, and one reconnect after 2 s brings it up.
  ::kill(calls[0]["pid"].get<pid_t>(), SIGKILL);
  ASSERT_TRUE(poll_until([&] { return rig.tunnel->view().state == TunnelState::down; }));
  EXPECT_FALSE(rig.tunnel->port_is_ours(v.local_port));
  EXPECT_EQ(rig.tunnel->view().message, "The tunnel closed.");
  ASSERT_TRUE(poll_until([&] { return rig.clock->longs().size() == 1; }));
  EXPECT_EQ(rig.clock->longs(), std::vector<long>{2000});
  rig.clock->released.set(1);
  ASSERT_TRUE(poll_until([&] { return rig.tunnel->view().state == TunnelState::up; }));
  EXPECT_EQ(rig.tunnel_calls().size(), 2u);
  EXPECT_EQ(rig.tunnel->reconnect_delay_ms(), 2000u);
  // The new ssh's forward is asked about afresh.
  EXPECT_GT(rig.owner_asks.load(), asked);
  EXPECT_TRUE(rig.tunnel->port_is_ours(rig.tunnel->view().local_port));
}

// The port the run picked stays taken until ssh listens there: while this
// ssh is slow to set up its forward, a program binding that number gets
// "address in use" (as would the system's choice for another listener or
// an outgoing connection), and ssh's forward still comes up beside it.
TEST(MachineTunnel, ThePickedPortIsNeverFreeBeforeSshListens) {
  FakeMachineHost host(host_ok);
  test::TempDir hold;
  TunnelRig rig(host.port(), Json::array({Json{{"match", "ann@box"}, {"listenAfter", (hold / "go").string()}}}));
  auto run = boost::asio::co_spawn(rig.io, rig.tunnel->run_machine_tunnel(), boost::asio::use_future);
  ASSERT_TRUE(poll_until([&] { return rig.tunnel_calls().size() == 1; }));
  const std::uint16_t port = rig.tunnel->view().local_port;
  ASSERT_NE(port, 0);
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int bound = ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int why = errno;
  ::close(other);
  EXPECT_EQ(bound, -1) << "another program took the tunnel's port " << port << " before ssh listened";
  EXPECT_EQ(why, EADDRINUSE);
  test::write_text(hold / "go", "");
  ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::nullopt);
  EXPECT_EQ(rig.tunnel->view().state, TunnelState::up);
  EXPECT_EQ(rig.tunnel->view().local_port, port);
}

TEST(MachineTunnel, AFarEndThatStoppedAnsweringIsDownAndRunAgain) {
  std::optional<FakeMachineHost> host(std::in_place, host_ok);
  TunnelRig rig(host->port());
  EXPECT_EQ(rig.run(), std::nullopt);
  const std::uint16_t port = rig.tunnel->view().local_port;
  auto check = [&](std::uint16_t at) {
    auto f = boost::asio::co_spawn(rig.io, rig.tunnel->check_far_end(at), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  };
  // A host that answers, even with a refusal, is there; another port is
  // not this tunnel's.
  check(port);
  EXPECT_EQ(rig.tunnel->view().state, TunnelState::up);
  host->set_answer([](const std::string&) { return test::http_reply(503, "later"); });
  check(port);
  check(static_cast<std::uint16_t>(port + 1));
  EXPECT_EQ(rig.tunnel->view().state, TunnelState::up);
  const std::size_t asked = host->count();
  EXPECT_GE(asked, 2u);

  // The machine's host goes while ssh lives on: its forward now leads to a
  // port that refuses.
  host.reset();
  auto first = rig.tunnel_calls();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(test::process_gone(first[0]["pid"].get<pid_t>()));
  check(port);
  TunnelView v = rig.tunnel->view();
  EXPECT_EQ(v.state, TunnelState::down);
  EXPECT_TRUE(v.message.value_or("").starts_with("Pelorcast on the machine stopped answering: ")) << *v.message;
  EXPECT_TRUE(poll_until([&] { return test::process_gone(first[0]["pid"].get<pid_t>()); }));
  ASSERT_TRUE(poll_until([&] { return rig.clock->longs().size() == 1; }));
  EXPECT_EQ(rig.clock->longs(), std::vector<long>{2000});
  std::this_thread::sleep_for(200ms);  // room for a wrong "The tunnel closed." to arrive
  for (const auto& [state, message] : rig.seen()) EXPECT_NE(message, "The tunnel closed.");

  // Started again (elsewhere), the next run finds it.
  host.emplace(host_ok);
  rig.host_port->store(host->port());
  rig.clock->released.set(1);
  ASSERT_TRUE(poll_until([&] { return rig.tunnel->view().state == TunnelState::up; }));
  EXPECT_EQ(rig.tunnel_calls().size(), 2u);
  EXPECT_NE(rig.tunnel->view().local_port, 0);
}

TEST(MachineTunnel, AHostThatNeverAnswersBacksOff) {
  FakeMachineHost host([](const std::string&) { return test::http_reply(503, "later"); });
  TunnelRig rig(host.port());
  rig.clock->short_pause = 50ms;
  EXPECT_EQ(rig.run(), "The tunnel did not come up.");
  // 62 attempts, 250 ms apart; those before ssh listened sent nothing.
  EXPECT_EQ(rig.clock->shorts(), 61u);
  EXPECT_LE(host.count(), 62u);
  EXPECT_GE(host.count(), 1u);
  EXPECT_EQ(rig.tunnel->view().state, TunnelState::down);
  EXPECT_EQ(rig.tunnel->view().message, "The tunnel did not come up.");
  // The ssh of the failed run is ended.
  auto first = rig.tunnel_calls();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(poll_until([&] { return test::process_gone(first[0]["pid"].get<pid_t>()); }));

  rig.clock->short_pause = 5ms;
  const std::vector<long> delays = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(poll_until([&] { return rig.clock->longs().size() == i + 1; })) << i;
    if (i + 1 < delays.size()) rig.clock->released.set(static_cast<int>(i + 1));
  }
  EXPECT_EQ(rig.clock->longs(), delays);
  EXPECT_EQ(rig.clock->shorts(), 61u * delays.size());
}

// What the person sends to a machine whose last run failed makes the next
// run at once, in place of the reconnect still waiting out its delay: the
// machine back meanwhile is reached without that wait.
TEST(MachineTunnel, TheRunThePersonWaitsForIsMadeAtOnce) {
  FakeMachineHost host(host_ok);
  const std::string refused = "ssh: connect to host box port 22: Connection refused";
  TunnelRig rig(host.port(), Json::array({Json{{"match", "ann@box"}, {"stderr", refused + "\n"}, {"code", 255}}}));
  EXPECT_EQ(rig.run(), refused);
  ASSERT_TRUE(poll_until([&] { return rig.clock->longs().size() == 1u; }));
  EXPECT_EQ(rig.tunnel->view().state, TunnelState::down);
  // The machine's ssh answers again; the reconnect's wait is never let go
  // here.
  test::write_text(rig.dir / "script.json", dump_compact(Json{{"rules", Json::array()}}));
  const std::optional<std::uint64_t> runs = rig.tunnel->run_again_now();
  ASSERT_EQ(runs, 1u);
  auto waited = boost::asio::co_spawn(
      rig.io, rig.tunnel->wait_run_after(*runs, std::chrono::steady_clock::now() + 120s), boost::asio::use_future);
  ASSERT_EQ(waited.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(rig.tunnel->view().state, TunnelState::up) << rig.tunnel->view().message.value_or("");
  // The wait ends as the tunnel comes up; its run ends a moment later.
  EXPECT_TRUE(poll_until([&] { return rig.tunnel->runs_completed() == 2u; }));
  EXPECT_EQ(rig.clock->longs(), (std::vector<long>{2000}));
  EXPECT_EQ(rig.tunnel_calls().size(), 2u);
  // Nothing to wait for on a tunnel that is up.
  EXPECT_EQ(rig.tunnel->run_again_now(), std::nullopt);
}

TEST(MachineTunnel, SshRefusalsAndTheForwardPortOfAnotherUser) {
  struct Case {
    const char* stderr_text;
    const char* result;
    const char* message;
  } cases[] = {
      {"Warning: Permanently added 'box' (ED25519) to the list of known hosts.\r\nann@box: Permission denied "
       "(publickey).\n",
       "ann@box: Permission denied (publickey).",
       "ann@box: Permission denied (publickey). — use a key or ssh-agent (passwords are not supported)."},
      {"Warning: Permanently added 'box' (ED25519) to the list of known hosts.\n", "the tunnel closed",
       "the tunnel closed"},
  };
  FakeMachineHost host(host_ok);
  for (const auto& c : cases) {
    TunnelRig rig(host.port(),
                  Json::array({Json{{"match", "ann@box"}, {"stderr", c.stderr_text}, {"code", 255}}}));
    EXPECT_EQ(rig.run(), c.result);
    EXPECT_EQ(rig.tunnel->view().state, TunnelState::down);
    EXPECT_EQ(rig.tunnel->view().message, c.message);
  }
  EXPECT_EQ(host.count(), 0u);

  // A listener that is not this user's never gets the token.
  TunnelRig rig(host.port(), Json::array(), [](std::uint16_t) { return false; });
  rig.clock->short_pause = 5ms;
  EXPECT_EQ(rig.run(), "The tunnel did not come up.");
  EXPECT_EQ(host.count(), 0u);
}

TEST(MachineTunnel, TwoCallersShareOneRunAndAStopNeverReportsDown) {
  FakeMachineHost host(host_ok);
  TunnelRig rig(host.port());
  auto a = boost::asio::co_spawn(rig.io, rig.tunnel->run_machine_tunnel(), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rig.io, rig.tunnel->run_machine_tunnel(), boost::asio::use_future);
  ASSERT_EQ(a.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(a.get(), std::nullopt);
  EXPECT_EQ(b.get(), std::nullopt);
  auto calls = rig.tunnel_calls();
  ASSERT_EQ(calls.size(), 1u);

  rig.tunnel->stop_machine_tunnel();
  EXPECT_TRUE(poll_until([&] { return test::process_gone(calls[0]["pid"].get<pid_t>()); }));
  std::this_thread::sleep_for(200ms);  // room for a wrong "down" to arrive
  for (const auto& [state, message] : rig.seen()) EXPECT_NE(state, TunnelState::down) << message;
  EXPECT_TRUE(rig.clock->longs().empty());
  EXPECT_EQ(rig.run(), "stopped");
  EXPECT_EQ(rig.tunnel_calls().size(), 1u);
}

// The readying's ssh answers only after an hour: a run that ends at all
// was ended by the stop.
TEST(MachineTunnel, AStopEndsTheReadyingOfTheMachine) {
  FakeMachineHost host(host_ok);
  TunnelRig rig(host.port(), Json::array({Json{{"match", "uname -sm"}, {"delay", 3600000}}}), {}, true);
  auto run = boost::asio::co_spawn(rig.io, rig.tunnel->run_machine_tunnel(), boost::asio::use_future);
  ASSERT_TRUE(poll_until([&] { return rig.tunnel_calls("uname -sm").size() == 1; }));
  rig.tunnel->stop_machine_tunnel();
  ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(run.get(), "stopped");
  // The readying's ssh goes with it; nothing reports down or reconnects.
  EXPECT_TRUE(poll_until([&] { return test::process_gone(rig.tunnel_calls("uname -sm")[0]["pid"].get<pid_t>()); }));
  for (const auto& [state, message] : rig.seen()) EXPECT_NE(state, TunnelState::down) << message;
  EXPECT_TRUE(rig.clock->longs().empty());
  EXPECT_TRUE(rig.tunnel_calls().empty());
}

}  // namespace
}  // namespace ax
