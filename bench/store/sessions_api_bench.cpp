// The screens' session list through the built ax-host: GET /api/vq/sessions
// over 10,000 sessions of this computer (each a record as the host writes
// it: title, folder, choice, preview; the machine's row there), asked one
// after another on fresh loopback connections (ROUNDS, 100 unless set), by
// this program's own client and then through curl, then through curl each
// after a change of one session's name (the store read again): p50, p99 and
// the answer's size; and the host's memory idle after its start, after the
// lists and 5 s later (resident, of that anonymous and file pages).
//
//   build/bench/store/bench_sessions_api
//   AX_HOST_BIN=<another build's ax-host> build/bench/store/bench_sessions_api
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "bench_requests.hpp"
#include "support/host_process.hpp"
#include "support/process_memory.hpp"
#include "support/session_seed.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSessions = 10000;

// The host's resident memory and its two parts, in KiB.
struct Memory {
  std::size_t resident = 0, anonymous = 0, files = 0;
  std::string text() const {
    char out[96];
    std::snprintf(out, sizeof out, "%.1f = %.1f + %.1f", resident / 1024.0, anonymous / 1024.0, files / 1024.0);
    return out;
  }
};

Memory memory_of(pid_t pid) {
  return Memory{test::process_status_number(pid, "VmRSS"), test::process_status_number(pid, "RssAnon"),
                test::process_status_number(pid, "RssFile")};
}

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
  // The sessions' routes answer (a small one of them, so that nothing has
  // listed the sessions yet); then the idle host: what its start left
  // resident, the sessions file's pages among them.
  if (!test::poll_until([&] {
        auto r = test::http_request(host.port(), "GET", "/api/vq/needs", {}, auth, 60s);
        last = r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : "no answer";
        return r && r->status == 200;
      }, 60s)) {
    std::fprintf(stderr, "the sessions' routes did not answer: %s\n", last.c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);
  const Memory idle = memory_of(host.pid());
  auto first = test::http_request(host.port(), "GET", target, {}, auth, 60s);
  auto listed = first && first->status == 200 ? parse_lenient(first->body) : std::nullopt;
  if (!listed || !listed->contains("sessions") || (*listed)["sessions"].size() != kSessions) {
    std::fprintf(stderr, "the sessions list did not answer: %s\n",
                 first ? (std::to_string(first->status) + " " + first->body.substr(0, 200)).c_str() : "no answer");
    return 1;
  }
  const std::string newest = (*listed)["sessions"][0].value("id", "");
  (void)bench::measure_gets(host.port(), auth, target, 2);  // warm the caches
  bench::GetFigures f = bench::measure_gets(host.port(), auth, target, rounds);
  bench::print_gets("GET /api/vq/sessions (10,000 sessions)", rounds, f);
  if (auto curl = bench::measure_curl_gets(host.port(), *token, target, rounds))
    bench::print_gets("the same through curl", rounds, *curl);
  else
    std::printf("the same through curl: curl could not be run\n");
  // Each list after a change of a session (its name), as a screen lists
  // after a change it was told of: the store is read again.
  std::vector<double> waits;
  bench::GetFigures changed;
  for (int i = 0; i < rounds; ++i) {
    const std::string name = dump_compact(Json{{"title", "Renamed " + std::to_string(i)}});
    auto renamed = test::http_request(host.port(), "PATCH", "/api/vq/sessions/" + newest, name,
                                      auth + "Content-Type: application/json\r\n", 60s);
    auto one = renamed && renamed->status == 200 ? bench::measure_curl_gets(host.port(), *token, target, 1) : std::nullopt;
    if (!one || one->failed > 0) {
      ++changed.failed;
      continue;
    }
    changed.bytes = one->bytes;
    waits.push_back(one->p50);
  }
  bench::take_percentiles(waits, changed);
  bench::print_gets("through curl, each after a change", rounds, changed);
  const Memory after = memory_of(host.pid());
  std::this_thread::sleep_for(5s);
  const Memory later = memory_of(host.pid());
  std::printf("host memory, MB (resident = anonymous + files): idle %s; after %d lists %s; 5 s later %s\n",
              idle.text().c_str(), 3 * rounds + 3, after.text().c_str(), later.text().c_str());
  host.signal(SIGTERM);
  (void)host.wait_exit(60s);
  return 0;
}

}  // namespace
}  // namespace ax

int main() { return ax::run(); }
