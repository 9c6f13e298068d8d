// Stand-ins for the far side of a tunnel: a scripted machine host on
// loopback (HTTP and WebSocket) that keeps what it was asked, a readied
// host at its port, and the tunnel's waits on a clock the test drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/version.hpp"
#include "machines/machine_host.hpp"
#include "machines/machine_tunnel.hpp"
#include "support/test_support.hpp"
#include "support/tiny_http_server.hpp"

namespace ax::test {

// The waits of the tunnel: the short ones (the pauses between readiness
// attempts) are counted and last `short_pause` (ssh needs real time to
// start listening), the reconnect delays wait until the test lets them
// through.
struct DrivenClock {
  std::mutex mu;
  std::vector<long> short_waits, long_waits;
  Watch<int> released{0};
  std::chrono::milliseconds short_pause{250};

  Task<void> sleep(std::chrono::milliseconds d) {
    int n = 0;
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(mu);
      if (d < std::chrono::milliseconds(1000)) {
        short_waits.push_back(d.count());
        pause = short_pause;
      } else {
        long_waits.push_back(d.count());
        n = static_cast<int>(long_waits.size());
      }
    }
    if (n == 0) {
      co_await sleep_for(pause);
      co_return;
    }
    co_await released.wait_until([n](int r) { return r >= n; });
  }
  std::vector<long> longs() {
    std::lock_guard lock(mu);
    return long_waits;
  }
  std::size_t shorts() {
    std::lock_guard lock(mu);
    return short_waits.size();
  }
};

// The fake ssh (tests/fakes/ssh/ssh) as the ssh program, without a
// script or an ssh configuration: its tunnels forward. Its calls are
// logged, so a rig that stopped its tunnels can wait for their processes
// to end before its event loop goes (a loop stopped first would leave them
// running after the test).
struct FakeSshEnv {
  TempDir calls;
  ScopedEnv ssh{"PELORCAST_SSH", (source_dir() / "tests/fakes/ssh/ssh").string()};
  ScopedEnv script{"FAKE_SSH_SCRIPT", std::nullopt};
  ScopedEnv log{"FAKE_SSH_LOG", (calls / "calls.jsonl").string()};
  ScopedEnv config{"PELORCAST_SSH_CONFIG", std::nullopt};

  // Whether every tunnel it started has ended within `limit`.
  bool tunnels_ended(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::vector<pid_t> tunnels;
    std::error_code ec;
    const std::string text = std::filesystem::exists(calls / "calls.jsonl", ec) ? read_text(calls / "calls.jsonl") : "";
    for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
      auto call = parse_lenient(std::string_view(text).substr(at, lf - at));
      if (!call || call->value("stdin", "") != "") continue;
      for (const auto& a : (*call)["args"])
        if (a == "-N") tunnels.push_back((*call)["pid"].get<pid_t>());
    }
    for (pid_t pid : tunnels)
      if (!poll_until([&] { return process_gone(pid); }, limit)) return false;
    return true;
  }
};

// A machine host readied at `port` with `token` (after one progress text).
inline Task<PrepareOutcome> prepared_at(std::uint16_t port, std::string token, PrepareProgress progress) {
  progress("Looking at the machine…");
  PreparedHost host;
  host.port = port;
  host.token = std::move(token);
  host.warning = "Pelorcast's service didn't start: no bus";
  co_return host;
}

// A tunnel's dependencies for a machine host readied at `port` with
// `token`: its waits on `clock`, its forward port taken as this user's.
inline TunnelDeps prepared_tunnel_deps(std::uint16_t port, std::string token, std::shared_ptr<DrivenClock> clock) {
  TunnelDeps deps;
  deps.prepare = [port, token](Machine, PrepareProgress progress) {
    return prepared_at(port, token, std::move(progress));
  };
  deps.sleep = [clock](std::chrono::milliseconds d) { return clock->sleep(d); };
  deps.port_is_ours = [](std::uint16_t) { return true; };
  return deps;
}

// A build for PELORCAST_REMOTE_DIR: "ax-host-linux-x64.gz" in `dir`
// (a few bytes, never run). Gives the SHA-256 of what it holds.
inline std::string put_fake_build(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  put_text(dir / "ax-host.plain", "a build for the machine");
  auto made = run_program({"sh", "-c", "gzip -c \"$1/ax-host.plain\" > \"$1/ax-host-linux-x64.gz\"", "sh", dir.string()});
  EXPECT_EQ(made.code, 0) << made.err;
  return sha256_hex(read_text(dir / "ax-host.plain"));
}

// The fake ssh's rules (tests/fakes/ssh) for readying a Linux x64 machine
// that has the build of `build_sha` and whose host of this version runs,
// answering at `port` with `token` (32 characters at least). Tunnel calls
// match no rule and forward.
inline Json readied_host_rules(std::uint16_t port, const std::string& token, const std::string& build_sha) {
  auto rule = [](const char* match, std::string out) { return Json{{"match", match}, {"stdout", std::move(out)}}; };
  const std::string runtime = dump_compact(Json{{"pid", 4242}, {"port", port}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"}, {"version", kVersion}});
  return Json::array({
      rule("uname -sm", "Linux x86_64\n/home/ann\n"),
      rule("service install", "__VQ_SVC__\n__VQ_PID__4242\n__VQ_START__running\n"),
      rule("host.json", runtime + "\n" + dump_compact(Json{{"token", token}}) + "\n"),
      rule("ax-host.sha256", build_sha + "\n"),
  });
}

// What a socket of the fake machine host does, step by step; after its
// steps it keeps reading (and recording) until the peer ends.
struct SocketStep {
  enum class Kind {
    send,     // sends `text`
    binary,   // sends `text` as a binary message
    receive,  // waits for the next message
    close,    // sends a close frame with `code` (0: a frame without a code) and `text`; ends
    drop,     // ends the connection without a close frame; ends
  };
  Kind kind = Kind::send;
  std::string text;
  std::uint16_t code = 0;
  std::chrono::milliseconds delay{0};  // waited first
  std::function<void()> hold;          // then called, on the socket's thread: the step waits for the test
};
// A session host's ask, as the machine's host sends it back on the
// session's stream: {"t":"ask","id","op","args"}.
inline SocketStep ask_step(const std::string& id, const std::string& op, Json args = Json::object(),
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return SocketStep{SocketStep::Kind::send, dump_compact(Json{{"t", "ask"}, {"id", id}, {"op", op}, {"args", args}}), 0,
                    delay};
}
// A /ws/port/<p> serving side of a host older than each side's end on its
// own: it says nothing of ends, takes one message, answers `reply` in
// binary messages of 256 KiB, and closes 1000.
inline std::vector<SocketStep> older_port_steps(const std::string& reply) {
  std::vector<SocketStep> steps{{SocketStep::Kind::receive}};
  for (std::size_t at = 0; at < reply.size(); at += 256u << 10)
    steps.push_back({SocketStep::Kind::binary, reply.substr(at, 256u << 10)});
  steps.push_back({SocketStep::Kind::close, "", 1000});
  return steps;
}
// The steps for a socket, by its request line ("GET /ws/sessions/<id> HTTP/1.1").
using SocketScript = std::function<std::vector<SocketStep>(const std::string& request_line)>;

// A machine host that keeps every request (head and body) and answers each
// by its request line; an empty answer never comes (the client gives up).
// The answer may be changed while it runs.
//
// Its WebSocket mode: a request for a socket is accepted and served by the
// socket script on a thread of its own; the messages its sockets got and
// the closes their peers sent are kept in order.
struct FakeMachineHost {
  explicit FakeMachineHost(std::function<std::string(const std::string&)> a)
      : answer_(std::move(a)), server([this](const std::string& line) {
          std::function<std::string(const std::string&)> answer;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(server.last_request());
            answer = answer_;
          }
          return answer(line);
        }) {
    server.set_upgrade([this](int fd, const std::string& request) { return take_socket(fd, request); });
  }
  ~FakeMachineHost();
  std::uint16_t port() const { return static_cast<std::uint16_t>(server.port()); }
  void set_answer(std::function<std::string(const std::string&)> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void set_socket_script(SocketScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Requests whose line begins with `start` ("GET /api/doctor").
  std::size_t count_of(std::string_view start) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.starts_with(start) ? 1 : 0;
    return n;
  }
  // What the sockets got: "<path> <message>" per message, and
  // "<path> closed <code> <reason>" (or "<path> ended" without a close
  // frame) when a peer ends.
  std::vector<std::string> socket_log() {
    std::lock_guard lock(mu_);
    return socket_log_;
  }
  // The answers to asks its sockets got, in order: {"t":"answer",...}.
  std::vector<Json> socket_answers() {
    std::vector<Json> out;
    for (const auto& line : socket_log()) {
      auto at = line.find(' ');
      auto parsed = at == std::string::npos ? std::nullopt : parse_lenient(line.substr(at + 1));
      if (parsed && parsed->is_object() && parsed->value("t", "") == "answer") out.push_back(std::move(*parsed));
    }
    return out;
  }

 private:
  bool take_socket(int fd, const std::string& request);
  void serve_socket(int fd, std::string request, std::vector<SocketStep> steps);
  void forget_socket(int fd);
  void note(std::string line) {
    std::lock_guard lock(mu_);
    socket_log_.push_back(std::move(line));
  }

  std::mutex mu_;
  std::vector<std::string> requests_;
  std::function<std::string(const std::string&)> answer_;
  SocketScript script_;
  std::vector<std::string> socket_log_;
  bool stopping_ = false;
  std::vector<int> socket_fds_;
  std::vector<std::thread> socket_threads_;

 public:
  TinyServer server;
};

}  // namespace ax::test
