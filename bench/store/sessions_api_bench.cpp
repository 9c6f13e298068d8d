// The screens' session list through the built ax-host: GET /api/vq/sessions
// over 10,000 sessions of this computer (each a record as the host writes
// it: title, folder, choice, preview; the machine's row there), asked one
// after another on fresh loopback connections (ROUNDS, 100 unless set):
// p50, p99 and the answer's size.
//
//   build/bench/store/bench_sessions_api
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "bench_requests.hpp"
#include "support/host_process.hpp"
#include "support/session_seed.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSessions = 10000;

int run() {
  const int rounds = bench::positive_setting("ROUNDS", 100);
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  if (!test::seed_local_sessions(data, kSessions)) {
    std::fprintf(stderr, "could not seed the sessions store\n");
    return 1;
  }
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"PELORCAST_DATA_DIR", data.string()},
                          {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                          {"HOME", dir.path().string()}});
  auto token = bench::ready_token(host, 60s);
  if (!token) return 1;
  const std::string auth = bench::bearer_header(*token);
  const std::string target = "/api/vq/sessions";
  std::string last;
  if (!test::poll_until([&] {
        auto r = test::http_request(host.port(), "GET", target, {}, auth, 60s);
        last = r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : "no answer";
        return r && r->status == 200 && r->body.size() > 1000;
      }, 60s)) {
    std::fprintf(stderr, "the sessions list did not answer: %s\n", last.c_str());
    return 1;
  }
  (void)bench::measure_gets(host.port(), auth, target, 3);  // warm the caches
  bench::GetFigures f = bench::measure_gets(host.port(), auth, target, rounds);
  bench::print_gets("GET /api/vq/sessions (10,000 sessions)", rounds, f);
  host.signal(SIGTERM);
  (void)host.wait_exit(60s);
  return 0;
}

}  // namespace
}  // namespace ax

int main() { return ax::run(); }
