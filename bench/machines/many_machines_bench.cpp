// How long `GET /api/host` waits while the built ax-host starts with
// thousands of machines whose ssh fails at once (MACHINES, 2000 when
// unset): the host is started once for its device identity, the machines
// are written into its sessions store, and the host is started again. For
// the first SECONDS (60 when unset) `GET /api/host` is asked every 5 ms on
// fresh loopback connections (p50, p99, max, the requests that got no
// answer within 30 s), the host's ssh children are counted every 20 ms
// (the most at once), and every ssh the host starts is counted (ssh runs
// through a two-line sh script that marks a file and then becomes ssh):
// the starts in those seconds and the most in one second.
//
//   build/bench/machines/bench_many_machines
//   AX_HOST_BIN=<another ax-host> build/bench/machines/bench_many_machines
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "bench_requests.hpp"
#include "support/host_children.hpp"
#include "support/host_process.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"
#include "support/unreachable_machines.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::map<std::string, std::string> host_env(const test::TempDir& dir) {
  return {{"PORT", "0"},
          {"PELORCAST_DATA_DIR", (dir / "data").string()},
          {"HOME", (dir / "home").string()},
          {"PELORCAST_NO_BROWSER", "1"},
          {"CLAUDE_CONFIG_DIR", (dir / "claude").string()}};
}

int run() {
  const int machines = bench::positive_setting("MACHINES", 2000);
  const int seconds = bench::positive_setting("SECONDS", 60);
  test::TempDir dir;
  for (const char* sub : {"home", "data", "claude"}) fs::create_directories(dir / sub);
  const std::vector<std::string> cleared{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN", "PELORCAST_SSH",
                                         "PELORCAST_SSH_CONFIG"};
  {
    test::HostProcess first(host_env(dir), {}, cleared);
    if (!bench::ready_token(first, 60s)) return 1;
    first.signal(SIGTERM);
    (void)first.wait_exit(60s);
  }
  const std::string device = Json::parse(test::read_text(dir / "data" / "device.json")).value("id", "");
  const test::ReservedPort refusing;
  const auto config =
      test::write_unreachable_machines(dir / "data", device, static_cast<std::size_t>(machines), refusing.port());
  const fs::path starts = dir / "ssh-starts", counting = dir / "counted-ssh";
  test::write_text(starts, "");
  test::write_text(counting, "#!/bin/sh\nprintf . >> '" + starts.string() + "'\nexec ssh \"$@\"\n");
  fs::permissions(counting, fs::perms::owner_all);
  auto env = host_env(dir);
  env["PELORCAST_SSH_CONFIG"] = config.string();
  env["PELORCAST_SSH"] = counting.string();
  test::HostProcess host(env, {}, cleared);
  auto token = bench::ready_token(host, 60s);
  if (!token) return 1;
  const std::string auth = bench::bearer_header(*token);

  std::atomic<bool> stop{false};
  std::size_t most_ssh = 0;
  std::thread counter([&] {
    while (!stop) {
      most_ssh = std::max(most_ssh, test::ssh_children_of(host.pid()).size());
      std::this_thread::sleep_for(20ms);
    }
  });
  // The starts so far, read at the end of each second.
  std::vector<std::uintmax_t> started;
  std::thread starts_counter([&] {
    auto next = std::chrono::steady_clock::now() + 1s;
    while (!stop) {
      std::this_thread::sleep_until(next);
      next += 1s;
      std::error_code ec;
      started.push_back(fs::file_size(starts, ec));
    }
  });
  std::vector<long> waits;
  std::size_t failed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    bench::timed_host_get(host.port(), auth, waits, failed);
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  counter.join();
  starts_counter.join();
  std::uintmax_t most_starts = 0, before = 0;
  for (std::uintmax_t n : started) {
    most_starts = std::max(most_starts, n - before);
    before = n;
  }
  const std::uintmax_t all_starts = started.empty() ? 0 : started[std::min<std::size_t>(started.size(), seconds) - 1];
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) {
    return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, static_cast<std::size_t>(waits.size() * q))] / 1000.0;
  };
  std::printf("GET /api/host on fresh loopback connections, one every 5 ms, for the first %d s of a host\n", seconds);
  std::printf("with %d machines whose ssh fails at once (%s)\n", machines, test::host_binary().c_str());
  std::printf("%zu answered  p50 %.2f ms  p99 %.2f ms  max %.2f ms  unanswered %zu  ssh at once (most seen) %zu\n",
              waits.size(), at(0.5), at(0.99), waits.empty() ? 0.0 : waits.back() / 1000.0, failed, most_ssh);
  std::printf("ssh started %ju times in the first %d s, at most %ju in one second\n", all_starts, seconds, most_starts);
  host.signal(SIGTERM);
  (void)host.wait_exit(60s);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ax

int main() { return ax::run(); }
