// A scripted machine host's answers by request line, for the tests that
// reach it through the fake ssh's tunnel, the bodies it was sent, and the
// cross-machine service of a host state reaching it: the ssh machine
// "Box" (its tunnel up) and "Off", kept by another device (no answer).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "hubs/session_hubs.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/fake_machine_host.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
#include "vq/machine_link.hpp"
#include "vq/machine_reach.hpp"
#include "vq/tunnel_up.hpp"
#include "vq/vq_state.hpp"

namespace ax::test {

// What the scripted host answers, by request line; the tunnel's own
// checks always pass. Each rule may change between requests.
struct HostScript {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;  // line start -> answers in turn (last repeats)
  std::map<std::string, std::size_t> used;

  void set(const std::string& start, std::vector<std::string> replies) {
    std::lock_guard lock(mu);
    answers[start] = std::move(replies);
    used[start] = 0;
  }
  std::string answer(const std::string& line) {
    if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"1.0.0"})");
    if (line.starts_with("GET /api/doctor ")) return test::http_reply(200, R"({"found":true,"signedIn":true})");
    std::lock_guard lock(mu);
    std::string best;
    for (const auto& [start, replies] : answers)
      if (line.starts_with(start) && start.size() > best.size()) best = start;
    if (best.empty()) return test::http_reply(404, R"({"error":"no_route"})");
    auto& replies = answers[best];
    std::size_t n = used[best]++;
    return replies[std::min(n, replies.size() - 1)];
  }
};

inline std::string reply(int status, const Json& body) { return test::http_reply(status, dump_compact(body)); }

// The body of a kept request.
inline Json body_of(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  auto parsed = parse_lenient(at == std::string::npos ? "" : request.substr(at + 4));
  return parsed ? *parsed : Json();
}

inline constexpr const char* kBox = "ssh-box";
inline constexpr const char* kOff = "ssh-off";

struct MachineRig {
  test::TempDir dir;
  test::FakeSshEnv ssh;
  std::shared_ptr<HostScript> script = std::make_shared<HostScript>();
  test::FakeMachineHost host{[s = script](const std::string& line) { return s->answer(line); }};
  std::shared_ptr<test::DrivenClock> clock = std::make_shared<test::DrivenClock>();
  test::IoThreads io;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(StartSettings{}, "token");
  std::shared_ptr<SessionHubs> hubs;
  std::shared_ptr<VqState> vq;

  MachineRig() {
    store = *open_session_store(dir.path(), "here");
    put_machine_row(*store, test::box_machine(kBox), false);
    Machine off = test::box_machine(kOff);
    off.name = "Off";
    off.device_id = "other";
    put_machine_row(*store, off, false);
    state->sessions_store.set(store);
    hubs = std::make_shared<SessionHubs>(io.executor());
    state->hub.set(hubs);
    VqStateDeps deps;
    deps.store = store;
    deps.device_id = "here";
    deps.shared = state;
    deps.ex = io.executor();
    deps.tunnel = test::prepared_tunnel_deps(host.port(), "machine-token", clock);
    vq = std::make_shared<VqState>(std::move(deps));
    state->vq.set(vq);
    install_machine_links(vq);
    EXPECT_TRUE(test::bring_tunnel_up(*vq, kBox, *clock));
  }
  ~MachineRig() {
    stop_machine_tunnels(*vq);
    clock->released.set(1'000'000);
    EXPECT_TRUE(ssh.tunnels_ended());
  }
  template <class T>
  T wait(Task<T> task) {
    return io.run(std::move(task));
  }
  std::string session(Json fields = Json::object()) {
    Json base{{"machineId", kBox}, {"folder", "/work/app"}, {"status", "idle"}, {"claudeSessionId", "h-1"}};
    for (const auto& [k, v] : fields.items()) base[k] = v;
    return create_session_record(*store, base).id;
  }
  // The request lines (and bodies) the host got that start so.
  std::vector<std::string> lines(std::string_view start) {
    std::vector<std::string> out;
    for (const auto& r : host.requests())
      if (r.starts_with(start)) out.push_back(r.substr(0, r.find(" HTTP/1.1")));
    return out;
  }
  std::vector<Json> bodies(std::string_view start) {
    std::vector<Json> out;
    for (const auto& r : host.requests())
      if (r.starts_with(start)) out.push_back(body_of(r));
    return out;
  }
};

}  // namespace ax::test
