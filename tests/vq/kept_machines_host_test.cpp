// A machine one of the person's computers keeps (A), seen and driven from
// another (B) through the stand-in relay: a machine A got before anybody
// signed in there takes A's relay host once A has one, so B runs a session
// on it; and B shows A's own status of A's machine, marked as seen
// through A, as the machine comes up, goes down and A goes away.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/two_hosts.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "store/sqlite.hpp"
#include "support/fake_machine_host.hpp"
#include "support/fake_messages_api.hpp"
#include "support/loopback_sshd.hpp"
#include "support/process_memory.hpp"
#include "support/screen_socket.hpp"
#include "support/test_models.hpp"
#include "vq/loopback_machine.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFarToken = "machine-token-0123456789abcdefghijklmnop";

// The machine's item in the host's list, followed until `done` takes it
// (the last item read either way).
Json item_when(test::VqHost& h, const std::string& id, const std::function<bool(const Json&)>& done,
               std::chrono::seconds limit = 60s) {
  Json item;
  test::poll_until([&] {
    item = test::machine_item(h, id);
    return item.is_object() && done(item);
  }, limit);
  return item;
}

// The name B knows A by: A's own machine record, as sync brought it.
std::string name_of_a(test::TwoHosts& t) {
  const Json a_row = test::machine_item(t.b, "dev-" + t.device(t.a)["id"].get<std::string>());
  return a_row.is_object() ? a_row.value("name", "") : std::string();
}

TEST(KeptMachinesHost, AMachineAddedBeforeSignInIsDrivenFromTheOtherComputer) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::LoopbackSshd sshd({{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "0"}},
                          test::LoopbackSshd::Claude::give);
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  ASSERT_EQ(sshd.claude_problem(), "");
  test::TempDir scratch;
  test::FakeApi api(scratch.path(), Json{{"turns", Json::array({Json{{"text", {"Hello from the machine."}}}})},
                                         {"plain", Json::array({Json{{"reply", "Title"}}})}});
  test::TwoHosts t(test::TwoHosts::ASignsInLater{},
                   {{"PELORCAST_SSH_CONFIG", sshd.client_config().string()},
                    {"PELORCAST_CACHE_DIR", (scratch / "cache").string()}});

  // Added on A while nobody is signed in there: no relay host to name.
  const std::string machine = test::add_connected_machine(t.a, sshd.target());
  ASSERT_FALSE(machine.empty());
  EXPECT_EQ(test::machine_item(t.a, machine)["hostId"], nullptr);

  // Signed in and started again, A names its relay host in the machine's
  // record too, and sync brings that to B once they are paired.
  t.sign_in_and_restart_a();
  ASSERT_FALSE(t.a_id.empty());
  Json on_a = item_when(t.a, machine, [&](const Json& m) { return m["hostId"] == t.a_id; });
  EXPECT_EQ(on_a["hostId"], t.a_id) << dump_compact(on_a) << t.a.host->err();
  ASSERT_NO_FATAL_FAILURE(t.pair());
  Json on_b = item_when(t.b, machine, [&](const Json& m) { return m["hostId"] == t.a_id; });
  ASSERT_EQ(on_b["hostId"], t.a_id) << dump_compact(on_b) << t.b.host->err();
  auto up = test::follow_machine(t.a, machine, {"connected", "needs_claude"}, 240s);
  ASSERT_FALSE(up.empty());

  // B starts a session there: through A, on the machine, with B's model.
  test::write_test_models(t.b.data, api.url());
  const fs::path work = sshd.home() / "work";
  sshd.give_to_user(work);
  auto made = t.b.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", work.string()}, {"text", "Hi from the other computer"},
                                         {"machineId", machine}, {"device", "laptop-2"}}));
  ASSERT_EQ(made.status, 201) << made.body << t.b.host->err();
  const std::string id = made.body["session"].value("id", "");
  // A screen of B follows it, so B's link to the session stays up.
  test::ScreenSocket screen(t.b.host->port(), t.b.token, "/ws/vq/sessions/" + id);
  auto store = t.b.store();
  ASSERT_TRUE(test::poll_until([&] {
    auto row = get_session(*store, id);
    return row && row->status == "idle" && row->preview == "Hello from the machine.";
  }, 180s)) << t.b.host->err() << t.a.host->err();
  bool asked = false;
  for (const Json& r : api.requests()) asked = asked || r["body"].dump().find("Hi from the other computer") != std::string::npos;
  EXPECT_TRUE(asked);
  t.a.host.reset();
  sshd.kill_user_processes();
}

// A change of a machine's record that lands while this computer gives the
// machine its relay host id (a rename the sync brings from another
// computer, written by another writer of the store) is kept: the host id
// goes in on its own, in the store's own transaction. The rename is made to
// land while the host waits for the store, held by another connection.
TEST(KeptMachinesHost, ARenameThatLandsWhileTheHostIdIsGivenIsKept) {
  test::TwoHosts t;
  auto added = t.a.call("POST", "/api/vq/machines", dump_compact(Json{{"target", "me@box.invalid"}, {"name", "Before"}}));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string machine = added.body["machine"].value("id", "");
  ASSERT_EQ(test::machine_item(t.a, machine)["hostId"], t.a_id);
  auto other = SqliteDb::open(t.a.data / "sessions.db", "the other writer");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));
  // As a machine added before the first sign-in: no host id.
  Statement unstamp = other->prepare("UPDATE machines SET data = json_set(data, '$.hostId', json('null')) WHERE id = ?");
  unstamp.bind_text(1, machine);
  ASSERT_TRUE(unstamp.run());
  // The rename, not yet committed when the list asks for the stamp.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  Statement rename = other->prepare("UPDATE machines SET data = json_set(data, '$.name', 'Renamed elsewhere') WHERE id = ?");
  rename.bind_text(1, machine);
  ASSERT_TRUE(rename.run());
  test::VqAnswer listed;
  std::thread asking([&] { listed = t.a.call("GET", "/api/vq/machines"); });
  // The host waits for the store; then the rename lands.
  (void)test::poll_until([&] { return test::process_has_sleeping_thread(t.a.host->pid()); }, 10s);
  ASSERT_TRUE(other->exec("COMMIT"));
  asking.join();
  EXPECT_EQ(listed.status, 200) << listed.body;
  const Json item = test::machine_item(t.a, machine);
  EXPECT_EQ(item["name"], "Renamed elsewhere") << dump_compact(item);
  EXPECT_EQ(item["hostId"], t.a_id) << dump_compact(item);
}

// A person's change of a machine (PATCH) and a rename another writer of
// the store lands while the host waits for it (the sync's, another
// program's): both are kept, the record read and written back in the
// store's one transaction.
TEST(KeptMachinesHost, ARenameThatLandsWhileTheMachineIsChangedIsKept) {
  test::VqHost h;
  h.start();
  auto added = h.call("POST", "/api/vq/machines", dump_compact(Json{{"target", "me@box.invalid"}, {"name", "Before"}}));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string machine = added.body["machine"].value("id", "");
  auto other = SqliteDb::open(h.data / "sessions.db", "the other writer");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));
  // The rename, not yet committed when the change is asked for.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  Statement rename = other->prepare("UPDATE machines SET data = json_set(data, '$.name', 'Renamed elsewhere') WHERE id = ?");
  rename.bind_text(1, machine);
  ASSERT_TRUE(rename.run());
  test::VqAnswer changed;
  std::thread asking([&] {
    changed = h.call("PATCH", "/api/vq/machines/" + machine, dump_compact(Json{{"spaces", {"personal"}}}));
  });
  // The host waits for the store; then the rename lands.
  (void)test::poll_until([&] { return test::process_has_sleeping_thread(h.host->pid()); }, 10s);
  ASSERT_TRUE(other->exec("COMMIT"));
  asking.join();
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body["machine"]["name"], "Renamed elsewhere") << changed.body;
  const Json item = test::machine_item(h, machine);
  EXPECT_EQ(item["name"], "Renamed elsewhere") << dump_compact(item);
  EXPECT_EQ(item["spaces"], Json::array({"personal"})) << dump_compact(item);
}

// B, the person's other computer, pairs with A as its screen and starts a
// session there. B's relay registration is answered while B's first write
// of its own machine record waits for the disk (its host id not known when
// the record was made): the record takes the id once B is on the relay, and
// sync brings it to A, which lists B's computer as seen through B rather
// than "offline", and whose message to B's session is refused for what it
// is (A is no screen of B) rather than for a relay B is connected to.
TEST(KeptMachinesHost, AComputerOnTheRelayWhileItsStoreOpenedIsListedWithItsRelayHost) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir scratch;
  test::FakeApi api(scratch.path(), Json{{"turns", Json::array({Json{{"text", {"Hello from B."}}}})},
                                         {"plain", Json::array({Json{{"reply", "Title"}}})}});
  test::TwoHosts t(test::TwoHosts::BStartsLater{}, {});
  const fs::path held = scratch / "held-flushes";
  const fs::path flushes = scratch / "flushes.log";
  test::write_text(held, "sessions.db-wal\n");
  std::map<std::string, std::string> b_env = t.env;
  b_env.emplace("LD_PRELOAD", AX_SLOW_DISK_LIB);
  b_env.emplace("SLOW_DISK_MS", "0");
  b_env.emplace("SLOW_DISK_HOLD", held.string());
  b_env.emplace("SLOW_DISK_LOG", flushes.string());
  // B's registration waits until B is inside its first write of the store.
  t.relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", "^/v1/remote/hosts$"}, {"hold", "b"}}}));
  bool b_ready = false;
  std::thread starting([&] { b_ready = t.b.start_host(b_env, 120s); });
  const bool b_writes = test::poll_until([&] {
    return test::read_text(flushes).find("held sessions.db-wal") != std::string::npos;
  }, 120s);
  t.relay.release("b");
  std::string b_id;
  const bool b_online = test::poll_until([&] {
    for (const Json& h : t.relay.hosts())
      if (h.value("hostId", "") != t.a_id && h.value("online", false)) b_id = h.value("hostId", "");
    return !b_id.empty();
  }, 120s);
  fs::remove(held);
  starting.join();
  ASSERT_TRUE(b_writes) << test::read_text(flushes);
  ASSERT_TRUE(b_online) << dump_compact(t.relay.hosts());
  ASSERT_TRUE(b_ready) << (t.b.host ? t.b.host->err() : std::string());
  const Json relay_of_b = t.b.call("GET", "/api/relay").body;
  EXPECT_EQ(relay_of_b["connected"], true) << relay_of_b;
  EXPECT_EQ(relay_of_b["hostId"], b_id) << relay_of_b;

  ASSERT_NO_FATAL_FAILURE(t.pair());
  test::write_test_models(t.b.data, api.url());
  const fs::path work = t.b.dir / "work";
  fs::create_directories(work);
  auto made = t.b.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", work.string()}, {"text", "Hi from B"}, {"device", "laptop-2"}}));
  ASSERT_EQ(made.status, 201) << made.body << t.b.host->err();
  const std::string id = made.body["session"].value("id", "");
  auto b_store = t.b.store();
  ASSERT_TRUE(test::poll_until([&] {
    auto row = get_session(*b_store, id);
    return row && row->status == "idle" && row->preview == "Hello from B.";
  }, 180s)) << t.b.host->err();

  // A lists B's computer with B's relay host, seen through B.
  const std::string b_machine = "dev-" + t.device(t.b)["id"].get<std::string>();
  Json on_a = item_when(t.a, b_machine, [&](const Json& m) { return m["hostId"] == b_id; }, 120s);
  EXPECT_EQ(on_a["hostId"], b_id) << dump_compact(on_a) << t.b.host->err();
  EXPECT_NE(on_a["status"], "offline") << dump_compact(on_a);
  EXPECT_EQ(on_a.value("through", ""), on_a.value("name", "")) << dump_compact(on_a);
  // A's message to B's session goes to B's relay host, through a link A does
  // not have (it is no screen of B).
  auto a_store = t.a.store();
  ASSERT_TRUE(test::poll_until([&] { return get_session(*a_store, id).has_value(); }, 120s)) << t.a.host->err();
  auto sent = t.a.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Hi from A"}, {"device", "laptop-1"}}));
  EXPECT_EQ(sent.status, 503) << sent.body;
  EXPECT_EQ(sent.body["message"], "Pair this screen with that computer first.") << sent.body;
}

TEST(KeptMachinesHost, TheOtherComputerShowsTheKeepersOwnStatusOfItsMachine) {
  // The machine's Claude Code is there but signed out.
  test::FakeMachineHost far([](const std::string& line) {
    if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"9.9.9"})");
    if (line.starts_with("GET /api/doctor ")) return test::http_reply(200, R"({"found":true,"signedIn":false})");
    return test::http_reply(404, R"({"error":"no_route"})");
  });
  test::TempDir scratch;
  const std::string sha = test::put_fake_build(scratch / "remote");
  const fs::path script = scratch / "ssh.json";
  test::write_text(script, dump_compact(Json{{"rules", test::readied_host_rules(far.port(), kFarToken, sha)}}));
  test::TwoHosts t({{"PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string()},
                    {"FAKE_SSH_SCRIPT", script.string()},
                    {"FAKE_SSH_LOG", (scratch / "ssh.jsonl").string()},
                    {"PELORCAST_REMOTE_DIR", (scratch / "remote").string()},
                    {"PELORCAST_CACHE_DIR", (scratch / "cache").string()}});
  ASSERT_NO_FATAL_FAILURE(t.pair());
  auto added = t.a.call("POST", "/api/vq/machines", R"({"target":"ann@box","name":"Box","port":2222})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.body["machine"].value("id", "");
  ASSERT_TRUE(test::poll_until([&] { return test::machine_item(t.b, id).is_object(); })) << t.b.host->err();
  std::string a_name;
  ASSERT_TRUE(test::poll_until([&] { return !(a_name = name_of_a(t)).empty(); }));
  const std::string through = "Through " + a_name;

  struct Step {
    const char* what;
    std::function<void()> act;
    Json on_a;  // status, detail
    Json on_b;
  };
  const std::string refused = "ssh: connect to host box port 2222: Connection refused";
  const Step steps[] = {
      // The sessions of this machine run on its own login, which is signed out.
      {"up, signed out", [] {}, Json{"needs_claude", "Claude Code is not signed in there."},
       Json{"needs_claude", through + ": Claude Code is not signed in there."}},
      // They run on A's model with its key: the login there does not matter.
      {"up, on a model with a key", [&] { test::write_test_models(t.a.data, "http://127.0.0.1:9"); },
       Json{"connected", nullptr}, Json{"connected", through}},
      {"down",
       [&] {
         test::write_text(script, dump_compact(Json{{"rules", Json::array({Json{{"code", 255},
                                                                                {"stderr", refused + "\n"}}})}}));
         EXPECT_EQ(t.a.call("POST", "/api/vq/machines/" + id + "/retry").status, 200);
       },
       Json{"unreachable", refused}, Json{"unreachable", through + ": " + refused}},
  };
  for (const Step& s : steps) {
    s.act();
    Json a_item = item_when(t.a, id, [&](const Json& m) { return Json{m["status"], m["detail"]} == s.on_a; });
    EXPECT_EQ((Json{a_item["status"], a_item["detail"]}), s.on_a) << s.what << " " << dump_compact(a_item);
    Json b_item = item_when(t.b, id, [&](const Json& m) { return Json{m["status"], m["detail"]} == s.on_b; });
    EXPECT_EQ((Json{b_item["status"], b_item["detail"]}), s.on_b) << s.what << " " << dump_compact(b_item);
    EXPECT_EQ(b_item["through"], a_name) << s.what;
  }

  // A goes away: B cannot ask it, and says so with the link's reason.
  t.a.host->signal(SIGTERM);
  ASSERT_TRUE(t.a.host->wait_exit(60s).has_value());
  const Json offline{"unreachable", through + ": The computer is offline."};
  Json gone = item_when(t.b, id, [&](const Json& m) { return Json{m["status"], m["detail"]} == offline; });
  EXPECT_EQ((Json{gone["status"], gone["detail"]}), offline) << dump_compact(gone);
  EXPECT_EQ(gone["through"], a_name);
  t.a.host.reset();
}

// Three more computers of the person keep a machine each. B asks every
// keeper at the same time: a relay that refuses their sockets only once
// all three wait at once refuses each (asked one after another, the first
// would wait to its limit and say so), and when they never answer the
// list still comes, each at the one limit (4 s), with what the keeper
// that answered said.
TEST(KeptMachinesHost, SlowKeepersAreAskedTogetherWithinOneLimit) {
  test::TwoHosts t;
  ASSERT_NO_FATAL_FAILURE(t.pair());
  std::string a_name;
  ASSERT_TRUE(test::poll_until([&] { return !(a_name = name_of_a(t)).empty(); }));
  // A's own computer, kept by A: B asks A for its status once sync has
  // brought its relay host.
  const std::string a_machine = "dev-" + t.device(t.a)["id"].get<std::string>();
  const Json a_row = item_when(t.b, a_machine, [&](const Json& m) { return m["hostId"] == t.a_id; });
  ASSERT_EQ(a_row["hostId"], t.a_id) << dump_compact(a_row);

  // Paired as A is (its key, under the ids the relay gives the others).
  Json trust = Json::parse(test::read_text(t.b.data / "trust.json"));
  const Json paired = trust["hosts"][t.a_id];
  std::vector<std::string> slow;
  Json keepers = Json::array();
  {
    auto store = t.b.store();
    for (int i = 1; i <= 3; ++i) {
      const std::string keeper = t.relay.clone_host(t.a_id);
      keepers.push_back(keeper);
      trust["hosts"][keeper] = paired;
      Machine box;
      box.id = "ssh-slow-" + std::to_string(i);
      box.name = "Slow " + std::to_string(i);
      box.kind = "ssh";
      box.device_id = "slow-" + std::to_string(i);
      box.host_id = keeper;
      box.target = "ann@slow-" + std::to_string(i);
      box.created_at = i;
      put_machine_row(*store, box, false);
      slow.push_back(box.id);
    }
  }
  test::write_text(t.b.data / "trust.json", dump_compact(trust));

  auto listed = [&](const std::string& expected_detail) {
    auto list = t.b.call("GET", "/api/vq/machines");
    ASSERT_EQ(list.status, 200) << list.body;
    auto item_of = [&](const std::string& id) {
      for (const Json& m : list.body["machines"])
        if (m.value("id", "") == id) return m;
      return Json();
    };
    for (const std::string& id : slow) {
      const Json item = item_of(id);
      EXPECT_EQ((Json{item["status"], item["detail"]}), (Json{"unreachable", expected_detail}))
          << id << " " << dump_compact(item);
    }
    const Json a_item = item_of(a_machine);
    EXPECT_EQ((Json{a_item["status"], a_item["detail"]}), (Json{"connected", "Through " + a_name}))
        << dump_compact(a_item);
  };
  {
    SCOPED_TRACE("side by side: refused once all three sockets wait");
    t.relay.set_upgrade(Json{{"gather", 3}, {"status", 403}, {"hosts", keepers}});
    listed("Through another device: The relay cannot be reached.");
  }
  {
    SCOPED_TRACE("never answered: the list comes at the one limit");
    t.relay.set_upgrade(Json{{"hang", true}});
    listed("Through another device: It did not answer in time.");
  }
}

}  // namespace
}  // namespace ax
