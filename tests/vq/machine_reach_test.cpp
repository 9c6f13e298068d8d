// How machines are reached and what is sent there: the reach decision for
// every kind of machine row, calls through a real tunnel (the fake ssh's
// forward) to a scripted machine host, the host check, the Claude Code
// check and the machine list.
#include "vq/machine_reach.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "store/machine_rows.hpp"
#include "store/session_store.hpp"
#include "support/fake_machine_host.hpp"
#include "support/test_support.hpp"
#include "vq/host_script.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::poll_until;

Task<PrepareOutcome> prepared_after_gate(std::shared_ptr<Watch<bool>> gate, std::shared_ptr<std::atomic<bool>> fails,
                                         std::uint16_t port, PrepareProgress progress) {
  progress("Looking at the machine…");
  co_await gate->wait_until([](bool open) { return open; });
  if (fails->load()) co_return std::unexpected(PrepareFailure{"Pelorcast could not be started there.", {}});
  co_return co_await test::prepared_at(port, "machine-token", std::move(progress));
}

Machine row(std::string id, std::string kind, std::string device, std::optional<std::string> host_id,
            std::string name) {
  Machine m;
  m.id = std::move(id);
  m.kind = std::move(kind);
  m.device_id = std::move(device);
  m.host_id = std::move(host_id);
  m.name = std::move(name);
  if (m.kind == "ssh") m.target = "ann@box";
  return m;
}

std::string doctor_and_host(const std::string& line, const std::string& doctor) {
  if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"1.2.3"})");
  if (line.starts_with("GET /api/doctor ")) return test::http_reply(200, doctor);
  if (line.starts_with("GET /api/missing ")) return test::http_reply(404, "no such page");
  if (line.starts_with("POST /api/echo ")) return test::http_reply(201, R"({"made":true})");
  return test::http_reply(500, "{}");
}

struct ReachRig {
  test::TempDir dir;
  test::FakeSshEnv ssh;
  test::FakeMachineHost host{[](const std::string& line) { return doctor_and_host(line, R"({"found":true,"signedIn":true})"); }};
  std::shared_ptr<Watch<bool>> gate = std::make_shared<Watch<bool>>(false);
  // The readyings after this is set fail.
  std::shared_ptr<std::atomic<bool>> prepare_fails = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ours = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> owner_asks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<test::DrivenClock> clock = std::make_shared<test::DrivenClock>();
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<VqState> vq;

  ReachRig() {
    auto opened = open_session_store(dir.path(), "here");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
    put_machine_row(*store, row("ssh-kept", "ssh", "here", std::nullopt, "Box"), false);
    put_machine_row(*store, row("ssh-far", "ssh", "other", std::nullopt, "Far"), false);
    put_machine_row(*store, row("dev-other", "local", "other", "h-1", "Kim's laptop"), false);
    put_machine_row(*store, row("ssh-relayed", "ssh", "other", "h-1", "relayed"), false);
    put_machine_row(*store, row("ssh-stray", "ssh", "third", std::nullopt, "stray"), false);
    VqStateDeps deps;
    deps.store = store;
    deps.device_id = "here";
    deps.ex = io.get_executor();
    auto g = gate;
    auto fails = prepare_fails;
    auto port = host.port();
    deps.tunnel.prepare = [g, fails, port](Machine, PrepareProgress progress) {
      return prepared_after_gate(g, fails, port, std::move(progress));
    };
    auto clk = clock;
    deps.tunnel.sleep = [clk](std::chrono::milliseconds d) { return clk->sleep(d); };
    auto o = ours;
    auto asks = owner_asks;
    deps.tunnel.port_is_ours = [o, asks](std::uint16_t) {
      asks->fetch_add(1);
      return o->load();
    };
    vq = std::make_shared<VqState>(std::move(deps));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ReachRig() {
    stop_machine_tunnels(*vq);
    gate->set(true);
    clock->released.set(1'000'000);
    EXPECT_TRUE(ssh.tunnels_ended());
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T wait(Task<T> task) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
  }
  MachineAnswer call(std::string id, std::string method, std::string path, std::optional<Json> body = std::nullopt) {
    return wait(call_machine_api(vq, std::move(id), std::move(method), std::move(path), std::move(body)));
  }
  Json check(std::string id) { return wait(check_machine_host_through_tunnel(vq, std::move(id))); }
  TunnelView tunnel_view(const std::string& id) {
    auto t = find_machine_tunnel(*vq, id);
    return t ? t->view() : TunnelView{};
  }
  Json list_item(const std::string& id) {
    const Json list = list_machines_json(*vq);
    for (const auto& item : list["machines"])
      if (item["id"] == id) return item;
    return nullptr;
  }
};

// A call for what the person sends that meets the host there gone (every
// answer through the tunnel breaks, its own check too) waits for the
// restart that finding started, and is made again once the tunnel is back;
// a restart that fails is said in a sentence, and so is a call that broke
// while the host there still answers. A plain call answers at once with
// the transport's words, as before.
TEST(MachineReach, ACallForThePersonWaitsForTheRestartOfAFarHostFoundGone) {
  const std::string broken = "HTTP/9 nonsense\r\n\r\n";
  struct Case {
    const char* name;
    MachineCallWait wait;
    bool host_check_breaks;  // the far end's GET /api/host breaks too
    bool restart_fails;
    int status;
    std::string message;  // a part of it
  } cases[] = {
      {"waits and is made anew", MachineCallWait::after_restart, true, false, 201, ""},
      {"the restart fails", MachineCallWait::after_restart, true, true, 503,
       "Pelorcast on Box stopped answering and could not be started again (Pelorcast could not be started there), so "
       "this was not sent. Look at Box in Settings → Machines and press Retry there."},
      {"the host there still answers", MachineCallWait::after_restart, false, false, 503,
       "The connection to Box broke before Pelorcast there answered, so this may not have been done. Try again."},
      {"a plain call", MachineCallWait::at_once, true, false, 503, "Unsupported HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReachRig rig;
    rig.gate->set(true);
    ASSERT_TRUE(test::bring_tunnel_up(*rig.vq, "ssh-kept", *rig.clock));
    const auto waits_before = rig.clock->longs().size();
    rig.prepare_fails->store(c.restart_fails);
    const bool check_breaks = c.host_check_breaks;
    rig.host.set_answer([broken, check_breaks](const std::string& line) {
      if (line.starts_with("GET /api/host ") && !check_breaks) return doctor_and_host(line, "{}");
      return broken;
    });
    auto call = boost::asio::co_spawn(
        rig.io, call_machine_api(rig.vq, "ssh-kept", "POST", "/api/echo", Json::object(), c.wait),
        boost::asio::use_future);
    if (c.wait == MachineCallWait::after_restart && c.host_check_breaks) {
      // Found gone: the tunnel waits to run again; the host there is back
      // when it does.
      ASSERT_TRUE(test::poll_until([&] { return rig.clock->longs().size() > waits_before; }, 60s));
      EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
      rig.host.set_answer(
          [](const std::string& line) { return doctor_and_host(line, R"({"found":true,"signedIn":true})"); });
      rig.clock->released.set(static_cast<int>(rig.clock->longs().size()));
    }
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    const MachineAnswer answer = call.get();
    EXPECT_EQ(answer.status, c.status) << answer.text;
    const std::string message = answer_json(answer).value("message", "");
    if (c.status == 201) {
      EXPECT_EQ(answer_json(answer), (Json{{"made", true}}));
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

// What the person sends to a machine whose tunnel is new (this host has
// just started, or the machine is used for the first time) waits for the
// tunnel's first run instead of being answered with its progress: made once
// the tunnel is up, refused with the machine named and "not sent" when that
// run fails.
TEST(MachineReach, ACallForThePersonWaitsForANewTunnelsFirstRun) {
  struct Case {
    const char* name;
    bool run_fails;
    int status;
    std::string message;  // a part of it
  } cases[] = {
      {"made once the tunnel is up", false, 201, ""},
      {"its first run fails", true, 503,
       "Pelorcast can't connect to Box (Pelorcast could not be started there), so this was not sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReachRig rig;
    rig.prepare_fails->store(c.run_fails);
    auto call = boost::asio::co_spawn(
        rig.io, call_machine_api(rig.vq, "ssh-kept", "POST", "/api/echo", Json::object(), MachineCallWait::after_restart),
        boost::asio::use_future);
    // The tunnel's first run is under way, at its readying.
    ASSERT_TRUE(poll_until([&] { return rig.tunnel_view("ssh-kept").message == "Looking at the machine…"; }));
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
    rig.gate->set(true);
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    const MachineAnswer answer = call.get();
    EXPECT_EQ(answer.status, c.status) << answer.text;
    if (c.status == 201) {
      EXPECT_EQ(answer_json(answer), (Json{{"made", true}}));
    } else {
      const std::string message = answer_json(answer).value("message", "");
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(find_machine_tunnel(*rig.vq, "ssh-kept")->runs_completed(), 1u);
  }
}

TEST(MachineReach, EveryKindOfMachine) {
  ReachRig rig;
  struct Case {
    const char* id;
    bool no_relay;
    Reach::Kind kind;
    const char* text;  // message, or relay "<host>/<machine>"
  } cases[] = {
      {"local", false, Reach::Kind::local, ""},
      {"dev-here", false, Reach::Kind::local, ""},
      {"ssh-none", false, Reach::Kind::unreachable, "That machine is not known here."},
      {"ssh-far", true, Reach::Kind::unreachable, "That machine is reached through its own device."},
      {"ssh-far", false, Reach::Kind::unreachable, "The device that runs it has not connected to the relay yet."},
      {"dev-other", false, Reach::Kind::relay, "h-1/local"},
      {"ssh-relayed", false, Reach::Kind::relay, "h-1/ssh-relayed"},
  };
  for (const auto& c : cases) {
    Reach r = resolve_machine_reach(*rig.vq, c.id, c.no_relay);
    EXPECT_EQ(r.kind, c.kind) << c.id;
    if (c.kind == Reach::Kind::unreachable) {
      EXPECT_EQ(r.message, c.text) << c.id;
    }
    if (c.kind == Reach::Kind::relay) {
      EXPECT_EQ(r.host_id + "/" + r.machine_id, c.text) << c.id;
    }
  }
  EXPECT_EQ(find_machine_tunnel(*rig.vq, "ssh-far"), nullptr);  // no tunnel for another device's machine
  EXPECT_EQ(rig.call("ssh-relayed", "GET", "/api/host").json, (Json{{"error", "starting"}}));
  EXPECT_EQ(rig.call("ssh-relayed", "GET", "/api/host").status, 503);

  // Never reached: the host check starts nothing.
  EXPECT_EQ(rig.check("ssh-kept"),
            (Json{{"ok", false}, {"text", "Pelorcast has no tunnel to it."}, {"version", nullptr}}));
  EXPECT_EQ(find_machine_tunnel(*rig.vq, "ssh-kept"), nullptr);
  EXPECT_EQ(rig.list_item("ssh-kept")["status"], "connecting");
  EXPECT_EQ(rig.list_item("ssh-kept")["detail"], nullptr);

  // Connecting: the call answers with the progress text; one tunnel.
  auto first = rig.call("ssh-kept", "GET", "/api/host");
  EXPECT_EQ(first.status, 503);
  auto tunnel = find_machine_tunnel(*rig.vq, "ssh-kept");
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(poll_until([&] { return rig.tunnel_view("ssh-kept").message == "Looking at the machine…"; }));
  auto connecting = rig.call("ssh-kept", "GET", "/api/host");
  EXPECT_EQ(connecting.json, (Json{{"error", "machine_unreachable"}, {"message", "Looking at the machine…"}}));
  EXPECT_EQ(find_machine_tunnel(*rig.vq, "ssh-kept"), tunnel);
  EXPECT_EQ(rig.check("ssh-kept"), (Json{{"ok", false},
                                         {"text", "Pelorcast is still connecting to it (Looking at the machine)."},
                                         {"version", nullptr},
                                         {"pending", true}}));
  Json item = rig.list_item("ssh-kept");
  EXPECT_EQ(item["status"], "bootstrapping");
  EXPECT_EQ(item["detail"], "Looking at the machine…");
  EXPECT_EQ(item["isThis"], false);

  // Up: calls go through the tunnel with the machine host's token.
  rig.gate->set(true);
  ASSERT_TRUE(poll_until([&] { return rig.host.count_of("GET /api/doctor ") == 1; })) << rig.list_item("ssh-kept").dump() << rig.host.count();
  ASSERT_TRUE(poll_until([&] { return rig.list_item("ssh-kept")["status"] == "connected"; }));
  item = rig.list_item("ssh-kept");
  EXPECT_EQ(item["detail"], nullptr);
  EXPECT_EQ(item["warning"], "Pelorcast's service didn't start: no bus");
  auto ok = rig.call("ssh-kept", "GET", "/api/host");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json, (Json{{"version", "1.2.3"}}));
  EXPECT_NE(rig.host.requests().back().find("Authorization: Bearer machine-token\r\n"), std::string::npos);
  auto made = rig.call("ssh-kept", "POST", "/api/echo", Json{{"agentSecret", "s"}});
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(host_answer(made).body, (Json{{"made", true}}));
  const std::string posted = rig.host.requests().back();
  EXPECT_NE(posted.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(posted.ends_with(R"({"agentSecret":"s"})")) << posted;
  auto missing = rig.call("ssh-kept", "GET", "/api/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text, "no such page");
  EXPECT_EQ(missing.json, std::nullopt);
  EXPECT_EQ(answer_json(missing), Json());

  // The host check, by what the machine host answers.
  struct Check {
    int status;
    const char* body;
    Json want;
  } checks[] = {
      {200, R"({"version":"1.2.3"})",
       Json{{"ok", true}, {"text", "Pelorcast 1.2.3 answers through the tunnel."}, {"version", "1.2.3"},
            {"warning", "Pelorcast's service didn't start: no bus"}}},
      {200, R"({"version":7})",
       Json{{"ok", true}, {"text", "Pelorcast answers through the tunnel."}, {"version", nullptr},
            {"warning", "Pelorcast's service didn't start: no bus"}}},
      {200, "not json",
       Json{{"ok", true}, {"text", "Pelorcast answers through the tunnel."}, {"version", nullptr},
            {"warning", "Pelorcast's service didn't start: no bus"}}},
      {401, "{}",
       Json{{"ok", false}, {"text", "Pelorcast there answered 401 Unauthorized through the tunnel."}, {"version", nullptr}}},
  };
  for (const auto& c : checks) {
    rig.host.set_answer([&c](const std::string&) { return test::http_reply(c.status, c.body); });
    EXPECT_EQ(rig.check("ssh-kept"), c.want) << c.body;
  }

  // The forward's owner was asked for this ssh once: the calls above
  // asked nothing more.
  EXPECT_EQ(rig.owner_asks->load(), 1);

  // A forward whose listener is not this user's never gets the token: a
  // new ssh's forward is asked about afresh, and nothing goes through it
  // until it is found to be this user's.
  const std::size_t asked = rig.host.count();
  rig.ours->store(false);
  restart_machine_tunnel(*rig.vq, "ssh-kept");
  ASSERT_TRUE(poll_until([&] { return rig.owner_asks->load() > 1; }));
  auto refused = rig.call("ssh-kept", "GET", "/api/host");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json.value_or(Json())["error"], "machine_unreachable");
  EXPECT_EQ(rig.check("ssh-kept")["ok"], false);
  auto socket = rig.wait(open_machine_socket(rig.vq, "ssh-kept", "/ws/sessions/x", false));
  ASSERT_FALSE(socket.has_value());
  EXPECT_FALSE(find_machine_tunnel(*rig.vq, "ssh-kept")->port_is_ours(rig.tunnel_view("ssh-kept").local_port));
  EXPECT_EQ(rig.host.count(), asked);

  // Sockets of the other roads give their words.
  struct Road {
    const char* id;
    bool no_relay;
    const char* message;
  } roads[] = {
      {"ssh-relayed", false, "starting"},
      {"ssh-relayed", true, "That machine is reached through its own device."},
      {"ssh-none", false, "That machine is not known here."},
  };
  for (const auto& r : roads) {
    auto opened = rig.wait(open_machine_socket(rig.vq, r.id, "/ws/sessions/x", r.no_relay));
    ASSERT_FALSE(opened.has_value()) << r.id;
    EXPECT_EQ(opened.error(), r.message) << r.id;
  }
  std::weak_ptr<SharedState> gone;
  auto stopped = rig.wait(open_forwarded_socket(gone, SocketTarget{SocketTarget::Kind::machine, "ssh-kept", false}, "/ws/x"));
  EXPECT_EQ(stopped.error(), "stopped");
}

TEST(MachineReach, ClaudeCodeCheckAndTheList) {
  ReachRig rig;
  rig.gate->set(true);
  struct Case {
    const char* doctor;
    const char* status;
    Json detail;
  } cases[] = {
      {R"({"found":false,"signedIn":true})", "needs_claude", "Claude Code is not installed there."},
      {R"({"found":"yes","signedIn":0})", "needs_claude", "Claude Code is not signed in there."},
      {R"([1])", "needs_claude", "Claude Code is not installed there."},
      {R"({"found":1,"signedIn":{}})", "connected", nullptr},
      {"not json", "connected", nullptr},
  };
  for (const auto& c : cases) {
    std::string doctor = c.doctor;
    rig.host.set_answer([doctor](const std::string& line) { return doctor_and_host(line, doctor); });
    const std::size_t asked = rig.host.count_of("GET /api/doctor ");
    restart_machine_tunnel(*rig.vq, "ssh-kept");
    ASSERT_TRUE(poll_until([&] { return rig.host.count_of("GET /api/doctor ") == asked + 1; })) << c.doctor;
    ASSERT_TRUE(poll_until([&] {
      Json item = rig.list_item("ssh-kept");
      return item["status"] == c.status && item["detail"] == c.detail;
    })) << c.doctor << " " << rig.list_item("ssh-kept").dump();
  }
  // Restarting is only for ssh machines this device keeps.
  restart_machine_tunnel(*rig.vq, "ssh-far");
  EXPECT_EQ(find_machine_tunnel(*rig.vq, "ssh-far"), nullptr);

  Json list = list_machines_json(*rig.vq);
  EXPECT_EQ(list["thisMachine"], "dev-here");
  std::vector<std::string> order;
  for (const auto& item : list["machines"]) order.push_back(item["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"dev-here", "ssh-kept", "ssh-far", "dev-other", "ssh-relayed", "ssh-stray"}));
  EXPECT_EQ(list["machines"][0]["status"], "this");
  EXPECT_EQ(list["machines"][0]["isThis"], true);
  struct Other {
    const char* id;
    const char* status;
    const char* detail;
  } others[] = {
      {"ssh-far", "offline", "Kim's laptop has not connected to the relay"},
      {"ssh-relayed", "connecting", "Through Kim's laptop"},
      {"ssh-stray", "offline", "another device has not connected to the relay"},
  };
  for (const auto& o : others) {
    Json item = rig.list_item(o.id);
    EXPECT_EQ(item["status"], o.status) << o.id;
    EXPECT_EQ(item["detail"], o.detail) << o.id;
    EXPECT_EQ(item["warning"], nullptr) << o.id;
  }
}

// A tunnel's changes reach every window through the host's machine-list
// signal, not as changes of the store's rows (which would start sync
// rounds).
TEST(MachineReach, ATunnelsChangesRaiseTheMachineListSignal) {
  test::MachineRig rig;
  auto signals = rig.state->machines_changed().subscribe();
  auto notices = rig.store->subscribe();
  restart_machine_tunnel(*rig.vq, test::kBox);
  ASSERT_TRUE(test::bring_tunnel_up(*rig.vq, test::kBox, *rig.clock));
  int raised = 0;
  while (auto s = signals.try_recv()) raised += s->value ? 1 : 0;
  EXPECT_GE(raised, 2);  // connecting, then up
  while (auto n = notices.try_recv()) {
    if (n->value) {
      EXPECT_NE(n->value->kind, "machine") << n->value->id;
    }
  }
}

}  // namespace
}  // namespace ax
