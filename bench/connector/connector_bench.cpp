// A session's connector endpoints through the built ax-host. The host runs
// the real `claude` against the stand-in Messages API; the person keeps one
// header connection whose Authorization names a vault secret, so each
// answer looks the secret up, fills the header and masks nothing out of
// place. Once the session's run is idle:
//   - POST /api/connector/headers for the run's connection from CONCURRENCY
//     threads at once (8 unless set) for SECONDS seconds (5 unless set), each
//     request on a fresh loopback connection: requests per second, p50, p99;
//   - the same two requests one after another, the host's share of a
//     helper's round trip;
//   - the round trips of the helper commands the run's claude starts, from
//     the spawn to the end of the answer, ROUNDS each (300 unless set; with
//     fewer than 100 the p99 is the longest), p50 and p99: the headers
//     helper of the run's MCP file through /bin/sh, as claude runs it when
//     it connects to the server, and `conn-hook <data> <run>` (before a tool
//     call) through /bin/sh and alone, with the program the run names (the
//     small helper program beside the host, when there is one) and with
//     ax-host itself, beside the start of /bin/sh and of /bin/true alone;
//     the roads take turns, one run of each a round.
//
//   build/bench/connector/bench_connector
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "bench_requests.hpp"
#include "support/fake_messages_api.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"
#include "support/running_host.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Figures {
  std::size_t count = 0, failed = 0;
  double p50 = 0, p99 = 0;  // ms
};

Figures figures_of(std::vector<double> waits, std::size_t failed) {
  Figures f;
  f.count = waits.size();
  f.failed = failed;
  if (waits.empty()) return f;
  std::sort(waits.begin(), waits.end());
  f.p50 = waits[waits.size() / 2];
  f.p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  return f;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Spawned {
  int code = -1;
  std::string out;
  double ms = 0;  // from the spawn to the end of the answer
};

// Starts the program as claude starts a helper (posix_spawn, its standard
// input and output on pipes), writes `input` and reads standard output to
// its end, the process reaped. The time runs from just before the spawn to
// the end of the answer, the program's whole road and nothing of this
// program's own bookkeeping.
Spawned spawn_timed(const std::vector<std::string>& argv, const std::string& input) {
  Spawned r;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.ms = ms_since(start);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The `headersHelper` command of the run's MCP file for the server, or "".
std::string headers_helper(const fs::path& data, const std::string& server) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "mcp", ec)) {
    auto doc = parse_lenient(test::read_text(entry.path()));
    if (!doc || !(*doc)["mcpServers"].is_object()) continue;
    const Json& one = (*doc)["mcpServers"][server];
    if (one.is_object() && one["headersHelper"].is_string()) return one["headersHelper"].get<std::string>();
  }
  return {};
}

// The run's reference in "... --connector '<run>' <server>".
std::string run_of(const std::string& helper) {
  const std::string mark = "--connector '";
  auto at = helper.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  auto end = helper.find('\'', at);
  return end == std::string::npos ? std::string() : helper.substr(at, end - at);
}

int run() {
  const int concurrency = bench::positive_setting("CONCURRENCY", 8);
  const int seconds = bench::positive_setting("SECONDS", 5);
  const int rounds = bench::positive_setting("ROUNDS", 300);
  if (!fs::exists(test::real_claude_program())) {
    std::fprintf(stderr, "the real claude is missing: run scripts/install-deps\n");
    return 1;
  }
  test::RunningHost running{test::RunningHost::Later{}};
  const fs::path& data = running.data;
  const fs::path work = running.dir / "work";
  fs::create_directories(work);
  test::NodeFake mcp{test::fakes_dir() / "mcp" / "server.js", {}};
  test::FakeApi api(running.dir.path(), Json{{"turns", Json::parse(R"([{"text":["Hi."]}])")},
                                              {"plain", Json::array({Json{{"reply", "Title"}}})}});
  fs::create_directories(data);
  test::write_test_models(data, api.url());
  test::write_text(data / "account.json",
                   dump_compact(Json{{"token", "t-1"}, {"user", {{"id", "user-1"}, {"email", "ann@example.com"}}}}));
  if (!running.start_host()) {
    std::fprintf(stderr, "the host did not start: %s\n", running.host ? running.host->err().c_str() : "");
    return 1;
  }
  test::HostProcess& host = *running.host;
  const std::string auth = "Authorization: Bearer " + running.token + "\r\nContent-Type: application/json\r\n";
  auto call = [&](const std::string& method, const std::string& target, const Json& body) {
    auto r = test::http_request(host.port(), method, target, body.is_null() ? "" : dump_compact(body), auth, 60s);
    return r ? std::pair(r->status, parse_lenient(r->body).value_or(Json(r->body))) : std::pair(0, Json());
  };
  auto ready_call = [&](const std::string& method, const std::string& target, const Json& body) {
    std::pair<int, Json> a;
    (void)test::poll_until([&] { return (a = call(method, target, body)).first != 503; }, 60s);
    return a;
  };
  auto secret = ready_call("POST", "/api/secrets",
                           Json{{"name", "TRACKER_TOKEN"}, {"value", "tracker-secret-0123456789"}, {"domains", "127.0.0.1"}});
  auto added = ready_call("POST", "/api/connections/personal/add",
                          Json{{"service", "mcp"},
                               {"name", "tracker"},
                               {"url", mcp.url() + "/mcp"},
                               {"headers", {{"Authorization", "Bearer {{secret:TRACKER_TOKEN}}"}}}});
  if (secret.first >= 300 || added.first != 200) {
    std::fprintf(stderr, "could not keep the connection: %s %s\n", secret.second.dump().c_str(),
                 added.second.dump().c_str());
    return 1;
  }
  // A session of the person's space is handed the person's connections.
  auto made = call("POST", "/api/vq/sessions",
                   Json{{"folder", work.string()}, {"text", "Look at the tracker"}, {"device", "bench-screen"}});
  if (made.first != 201) {
    std::fprintf(stderr, "the session did not start: %s\n", made.second.dump().c_str());
    return 1;
  }
  std::string helper;
  if (!test::poll_until([&] { return !(helper = headers_helper(data, "tracker")).empty(); }, 120s)) {
    std::fprintf(stderr, "the run was not handed its connection: %s\n", host.err().c_str());
    return 1;
  }
  const std::string run = run_of(helper);
  const Json ask{{"run", run}, {"server", "tracker"}};
  std::pair<int, Json> first;
  (void)test::poll_until([&] { return (first = call("POST", "/api/connector/headers", ask)).first == 200; }, 120s);
  if (first.first != 200 || first.second["headers"]["Authorization"] != "Bearer tracker-secret-0123456789") {
    std::fprintf(stderr, "the headers answer is not the connection's: %d %s\n", first.first,
                 first.second.dump().c_str());
    return 1;
  }

  // The headers under load.
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> waits(static_cast<std::size_t>(concurrency));
  std::vector<std::size_t> failed(static_cast<std::size_t>(concurrency));
  const std::string body = dump_compact(ask);
  const auto load_start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, i] {
      while (!stop) {
        const auto start = std::chrono::steady_clock::now();
        auto r = test::http_request(host.port(), "POST", "/api/connector/headers", body, auth, 60s);
        if (r && r->status == 200)
          waits[static_cast<std::size_t>(i)].push_back(ms_since(start));
        else
          ++failed[static_cast<std::size_t>(i)];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = ms_since(load_start) / 1000.0;
  std::vector<double> all;
  std::size_t all_failed = 0;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    all.insert(all.end(), waits[i].begin(), waits[i].end());
    all_failed += failed[i];
  }
  Figures load = figures_of(all, all_failed);
  std::printf("POST /api/connector/headers, %d at once for %d s, fresh connections\n", concurrency, seconds);
  std::printf("  %zu answers  %.0f requests/s  p50 %.2f ms  p99 %.2f ms  failed %zu\n", load.count,
              static_cast<double>(load.count) / elapsed, load.p50, load.p99, load.failed);

  // The host's share of a round trip: the request alone, one after another.
  auto requests_alone = [&](const char* what, const std::string& target, const Json& sent) {
    std::vector<double> took;
    std::size_t bad = 0;
    const std::string text = dump_compact(sent);
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = test::http_request(host.port(), "POST", target, text, auth, 60s);
      if (r && r->status == 200)
        took.push_back(ms_since(start));
      else
        ++bad;
    }
    Figures f = figures_of(took, bad);
    std::printf("%-52s %4zu runs  p50 %7.2f ms  p99 %7.2f ms  failed %zu\n", what, f.count, f.p50, f.p99, f.failed);
  };
  requests_alone("POST /api/connector/headers alone", "/api/connector/headers", ask);
  requests_alone("POST /api/connector/hook alone", "/api/connector/hook",
                 Json{{"run", run}, {"tool", "mcp__tracker__echo"}, {"input", {{"text", "hi"}}}});

  // The program the run names, and the host program in its place.
  const std::string named = helper.substr(1, helper.find('\'', 1) - 1);
  const std::string host_program = test::host_binary().string();
  const std::string through_host = "'" + host_program + "'" + helper.substr(helper.find('\'', 1) + 1);
  const std::string hook_input = R"({"tool_name":"mcp__tracker__echo","tool_input":{"text":"hi"}})";
  std::printf("the run's helper commands name %s\n", named.c_str());
  // The helper commands, the process start included, as a run pays them:
  // from claude's spawn of the command to the end of its answer. Each road
  // runs once a round in turn, so that the machine's load falls on all of
  // them alike.
  struct Road {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    std::string expect;
    std::vector<double> took;
    std::size_t bad = 0;
  };
  std::vector<Road> roads{
      {"mcp-headers --connector through /bin/sh, the run's", {"/bin/sh", "-c", helper}, "",
       "tracker-secret-0123456789"},
      {"mcp-headers --connector through /bin/sh, ax-host's", {"/bin/sh", "-c", through_host}, "",
       "tracker-secret-0123456789"},
      {"conn-hook through /bin/sh, the run's", {"/bin/sh", "-c", "'" + named + "' conn-hook '" + data.string() + "' '" + run + "'"},
       hook_input, "{"},
      {"conn-hook, the run's program alone", {named, "conn-hook", data.string(), run}, hook_input, "{"},
      {"conn-hook, ax-host's", {host_program, "conn-hook", data.string(), run}, hook_input, "{"},
      {"/bin/sh -c true (the shell's start alone)", {"/bin/sh", "-c", "true"}, "", ""},
      {"/bin/true (a process start alone)", {"/bin/true"}, "", ""},
  };
  for (int i = 0; i < rounds; ++i) {
    for (Road& road : roads) {
      Spawned r = spawn_timed(road.argv, road.input);
      if (r.code == 0 && r.out.find(road.expect) != std::string::npos)
        road.took.push_back(r.ms);
      else
        ++road.bad;
    }
  }
  std::printf("spawn to answer, %d rounds\n", rounds);
  for (Road& road : roads) {
    Figures f = figures_of(road.took, road.bad);
    std::printf("%-52s %4zu runs  p50 %7.2f ms  p99 %7.2f ms  failed %zu\n", road.what, f.count, f.p50, f.p99,
                f.failed);
  }

  host.signal(SIGTERM);
  (void)host.wait_exit(60s);
  return load.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ax

int main() { return ax::run(); }
