// How long `GET /api/host` waits while sessions start and stream, beside
// the same request on an idle host. Runs the built ax-host with the real
// `claude` against the stand-in Messages API (both from the test tree),
// asks `GET /api/host` every 5 ms on fresh connections, first for a while
// on the idle host, then while SESSIONS sessions (10 when unset) start at
// once and each streams a long answer, until every one is idle again.
//
//   build/bench/http/bench_host_latency
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "bench_requests.hpp"
#include "support/fake_messages_api.hpp"
#include "support/host_process.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Figures {
  std::size_t count = 0;
  long p50 = 0, p99 = 0, max = 0;  // microseconds
  std::size_t failed = 0;
};

Figures figures_of(std::vector<long> waits, std::size_t failed) {
  Figures f;
  f.failed = failed;
  f.count = waits.size();
  if (waits.empty()) return f;
  std::sort(waits.begin(), waits.end());
  f.p50 = waits[waits.size() / 2];
  f.p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  f.max = waits.back();
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-36s %6zu requests  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failed %zu\n", what, f.count,
              f.p50 / 1000.0, f.p99 / 1000.0, f.max / 1000.0, f.failed);
}

int run() {
  const int sessions = bench::positive_setting("SESSIONS", 10);
  test::TempDir dir;
  for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir / sub);
  // Each turn streams 20000 small pieces of text.
  Json pieces = Json::array();
  for (int i = 0; i < 20000; ++i) pieces.push_back("word " + std::to_string(i) + " ");
  test::FakeApi api(dir.path(), Json::array({Json{{"text", pieces}}}));
  test::write_test_models(dir / "data", api.url());
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_DATA_DIR", (dir / "data").string()},
                          {"HOME", (dir / "home").string()},
                          {"PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string()}},
                         {}, {"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN", "CLAUDE_CONFIG_DIR"});
  auto token = bench::ready_token(host, 30s);
  if (!token) return 1;
  const std::string auth = bench::bearer_header(*token);

  std::atomic<bool> stop{false};
  std::vector<long> waits;
  std::size_t failed = 0;
  auto ask = [&] {
    waits.clear();
    failed = 0;
    while (!stop) {
      bench::timed_host_get(host.port(), auth, waits, failed);
      std::this_thread::sleep_for(5ms);
    }
  };

  // Idle: the same asking for 10 s.
  std::this_thread::sleep_for(2s);  // the warm-ups settle
  std::thread idle(ask);
  std::this_thread::sleep_for(10s);
  stop = true;
  idle.join();
  Figures quiet = figures_of(waits, failed);

  // Loaded: every session started at once, asked until all are idle.
  stop = false;
  std::thread loaded(ask);
  auto call = [&](const std::string& method, const std::string& path, const Json& body) {
    std::string text = body.is_null() ? "" : dump_compact(body);
    auto answer = test::http_request(host.port(), method, path, text,
                                     auth + (text.empty() ? "" : "Content-Type: application/json\r\n"), 60s);
    return answer ? std::pair(answer->status, parse_lenient(answer->body).value_or(Json())) : std::pair(0, Json());
  };
  auto started_at = std::chrono::steady_clock::now();
  std::vector<std::string> ids(static_cast<std::size_t>(sessions));
  std::vector<std::thread> starts;
  for (int i = 0; i < sessions; ++i) {
    starts.emplace_back([&, i] {
      Json body{{"cwd", (dir / "work").string()}, {"prompt", "tell me a long story"}, {"device", "bench"}};
      auto [status, created] = call("POST", "/api/sessions", body);
      if (status == 201) ids[static_cast<std::size_t>(i)] = created["session"].get<std::string>();
    });
  }
  for (auto& t : starts) t.join();
  int ready = 0;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    for (int i = 0; i < 1200; ++i) {
      auto [status, body] = call("GET", "/api/sessions/" + id, Json());
      if (status == 200 && body["run"].is_object() && body["run"]["state"] == "idle") {
        ++ready;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  stop = true;
  loaded.join();
  Figures busy = figures_of(waits, failed);

  std::printf("GET /api/host on fresh loopback connections, one every 5 ms\n");
  print("idle host (10 s)", quiet);
  std::string label = std::to_string(sessions) + " sessions starting and streaming";
  print(label.c_str(), busy);
  std::printf("%d of %d sessions streamed 20000 pieces each and were idle after %.1f s\n", ready, sessions,
              took.count() / 1000.0);
  host.signal(SIGTERM);
  (void)host.wait_exit(30s);
  return ready == sessions ? 0 : 1;
}

}  // namespace
}  // namespace ax

int main() { return ax::run(); }
