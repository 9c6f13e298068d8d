// The in-process rig of the cross-machine operations that start and steer
// sessions (the links of host_script.hpp's MachineRig left out, the
// service's deps the test's own): a scripted machine host (answers by
// request line) reached through the fake ssh's tunnel,
// the sessions store with that machine ("ssh-box", used by the personal
// space and the teams t-1 and t-old), the cross-machine service over them,
// models.json with the custom profile "local" on the stand-in API (its key
// "sk-test"), and small readers of the requests the host kept.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_provider.hpp"
#include "common/json.hpp"
#include "models/key_store.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/fake_machine_host.hpp"
#include "support/io_threads.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "vq/host_script.hpp"
#include "vq/machine_reach.hpp"
#include "vq/tunnel_up.hpp"
#include "vq/vq_state.hpp"

namespace ax::test {

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// An account provider that gives what the test set.
struct FixedAccount : AccountProvider {
  AccountSnapshot value;
  AccountSnapshot snapshot() const override { return value; }
};

// What a hub's screen got, in order.
struct Seen {
  std::mutex mu;
  std::vector<Json> messages;
  void add(const Json& m) {
    std::lock_guard lock(mu);
    messages.push_back(m);
  }
  std::vector<Json> all() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::vector<Json> of(std::string_view kind) {
    std::vector<Json> out;
    for (auto& m : all())
      if (m.value("t", "") == kind) out.push_back(m);
    return out;
  }
};

inline constexpr const char* kRigMachine = "ssh-box";

struct ServiceRig {
  TempDir dir;
  FakeSshEnv ssh;
  std::shared_ptr<HostScript> script = std::make_shared<HostScript>();
  FakeMachineHost host{[s = script](const std::string& line) { return s->answer(line); }};
  std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
  IoThreads io{4};
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<VqState> vq;

  ServiceRig() {
    auto opened = open_session_store(dir.path(), "here");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
    Machine box = box_machine(kRigMachine);
    box.spaces = std::vector<std::string>{"personal", "t-1", "t-old"};
    put_machine_row(*store, box, false);
    write_test_models(dir.path(), "http://127.0.0.1:9/api");
    // The custom profile is usable in the team too.
    Json models = *parse_lenient(read_text(dir / "models.json"));
    models["profiles"][0]["spaces"] = Json::array({"personal", "t-1"});
    write_text(dir / "models.json", dump_compact(models));
  }
  ~ServiceRig() {
    if (vq) stop_machine_tunnels(*vq);
    clock->released.set(1'000'000);
    EXPECT_TRUE(ssh.tunnels_ended());
  }
  // The service with these deps over the rig's store, machine and models;
  // the tunnel is up before the first request.
  void start_service(VqStateDeps deps) {
    deps.store = store;
    deps.device_id = "here";
    deps.ex = io.executor();
    if (!deps.models) deps.models = make_models_store(dir.path(), FileKeyStore{dir / "model-keys.json"});
    deps.tunnel = prepared_tunnel_deps(host.port(), "machine-token", clock);
    vq = std::make_shared<VqState>(std::move(deps));
    EXPECT_TRUE(bring_tunnel_up(*vq, kRigMachine, *clock));
  }
  // The operation's result, at most 120 s (longer fails the test).
  template <class T>
  T wait(Task<T> task) {
    return io.run(std::move(task), std::chrono::seconds(120));
  }
  // The bodies of the host's requests whose line starts so, in order.
  std::vector<Json> bodies(std::string_view start) {
    std::vector<Json> out;
    for (const auto& r : host.requests())
      if (r.starts_with(start)) out.push_back(body_of(r));
    return out;
  }
  std::optional<Session> row(const std::string& id) { return get_session(*store, id); }
  // A session on the box (its fields over idle, /work/app, "local").
  std::string stored(Json fields) {
    Json base{{"machineId", kRigMachine}, {"folder", "/work/app"}, {"status", "idle"}, {"choice", {{"profile", "local"}}}};
    for (const auto& [k, v] : fields.items()) base[k] = v;
    return create_session_record(*store, base).id;
  }
};

}  // namespace ax::test
