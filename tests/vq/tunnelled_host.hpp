// The built host with one machine, "Box", whose host the fake ssh readies
// as a scripted machine host (tests/support/fake_machine_host.hpp) and
// whose tunnel is up: screens' requests and sockets, and the sessions on
// the machine, reach that host through the tunnel.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_machine_host.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax::test {

inline constexpr const char* kMachineToken = "machine-token-0123456789abcdefghijklmnop";

inline std::string machine_answer(const std::string& line) {
  if (line.starts_with("GET /api/host ")) return http_reply(200, R"({"version":"9.9.9"})");
  if (line.starts_with("GET /api/doctor ")) return http_reply(200, R"({"found":true,"signedIn":true})");
  return http_reply(404, R"({"error":"no_route"})");
}

// The same, and a new session there is "h-1".
inline std::string machine_answer_making_h1(const std::string& line) {
  if (line.starts_with("POST /api/sessions ")) return http_reply(201, R"({"session":"h-1","run":null})");
  return machine_answer(line);
}

// The built host with one machine, "Box" (ann@box, port 2222, a key),
// whose tunnel is up.
struct TunnelledHost {
  FakeMachineHost machine{machine_answer};
  VqHost h;
  std::string id;

  explicit TunnelledHost(std::map<std::string, std::string> more = {},
                         std::function<void(VqHost&)> before_start = {}) {
    if (before_start) before_start(h);
    const std::string sha = put_fake_build(h.dir / "remote");
    write_text(h.dir / "ssh.json",
               dump_compact(Json{{"rules", readied_host_rules(machine.port(), kMachineToken, sha)}}));
    more.emplace("PELORCAST_SSH", (source_dir() / "tests/fakes/ssh/ssh").string());
    more.emplace("FAKE_SSH_SCRIPT", (h.dir / "ssh.json").string());
    more.emplace("FAKE_SSH_LOG", (h.dir / "ssh.jsonl").string());
    more.emplace("PELORCAST_REMOTE_DIR", (h.dir / "remote").string());
    more.emplace("PELORCAST_CACHE_DIR", (h.dir / "cache").string());
    h.start(more);
    if (!h.host) return;
    auto added = h.call("POST", "/api/vq/machines",
                        R"({"target":"ann@box","name":"Box","port":2222,"identityFile":"~/.ssh/my key"})");
    EXPECT_EQ(added.status, 201) << added.body.dump();
    id = added.body["machine"].value("id", "");
    EXPECT_TRUE(poll_until([&] { return status() == "connected"; }, std::chrono::seconds(120))) << status();
    // The Claude Code check is the tunnel's last call of its own.
    EXPECT_TRUE(poll_until([&] { return machine.count_of("GET /api/doctor ") == 1; }, std::chrono::seconds(60)));
  }
  ~TunnelledHost() {
    if (!h.host) return;
    // The stop ends the tunnel's ssh.
    h.host->signal(SIGTERM);
    EXPECT_TRUE(h.host->wait_exit(std::chrono::seconds(60)).has_value());
    for (pid_t pid : ssh_pids("-N")) EXPECT_TRUE(poll_until([&] { return process_gone(pid); }, std::chrono::seconds(30)));
  }
  std::string status() {
    for (const auto& item : h.call("GET", "/api/vq/machines").body.value("machines", Json::array()))
      if (item.value("id", "") == id) return item.value("status", "");
    return "";
  }
  // The fake ssh's calls (their call lines, not their input).
  std::vector<Json> ssh_calls() {
    std::vector<Json> out;
    const std::string text = read_text(h.dir / "ssh.jsonl");
    std::size_t at = 0;
    for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
      auto call = parse_lenient(text.substr(at, lf - at));
      if (call && call->value("stdin", "") == "") out.push_back(std::move(*call));
    }
    return out;
  }
  // The calls that had `word` among their arguments.
  std::vector<pid_t> ssh_pids(std::string_view word) {
    std::vector<pid_t> out;
    for (const auto& call : ssh_calls())
      for (const auto& a : call["args"])
        if (a == word) out.push_back(call["pid"].get<pid_t>());
    return out;
  }
  // The calls whose last argument (the remote command) holds `part`.
  std::size_t remote_runs(std::string_view part) {
    std::size_t n = 0;
    for (const auto& call : ssh_calls())
      n += call["args"].back().get<std::string>().find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The machine host's answer to the ask of that id, once it is there;
  // null when none came within `limit`.
  Json socket_answer(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    Json found;
    poll_until([&] {
      for (const Json& a : machine.socket_answers())
        if (a["id"] == id) found = a;
      return !found.is_null();
    }, limit);
    return found;
  }
};

}  // namespace ax::test
