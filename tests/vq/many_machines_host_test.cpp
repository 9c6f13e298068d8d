// A data folder with thousands of machines whose ssh fails at once, on the
// built host: through the first minute every GET /api/host is answered (99
// in 100 within 50 ms), the tunnel runs take turns (never more ssh
// processes at once than runs may go), and every machine gets its try and
// shows why it failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "support/host_children.hpp"
#include "support/unreachable_machines.hpp"
#include "vq/vq_host_fixture.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMachines = 2000;

TEST(ManyMachinesOnTheHost, ThousandsOfMachinesWhoseSshFailsLeaveTheHostAnswering) {
  test::VqHost h;
  // A first start writes this computer's device identity.
  h.start();
  h.host->signal(SIGTERM);
  ASSERT_EQ(h.host->wait_exit(60s), 0) << h.host->err();
  const std::string device = Json::parse(test::read_text(h.data / "device.json")).value("id", "");
  ASSERT_FALSE(device.empty());
  const auto config = test::write_unreachable_machines(h.data, device, kMachines);
  ASSERT_FALSE(config.empty());
  h.start({{"PELORCAST_SSH_CONFIG", config.string()}});

  // One request after another for a minute, each on a connection of its
  // own, each timed; the host's ssh children counted between them.
  std::size_t unanswered = 0, most_ssh = 0;
  std::vector<std::chrono::microseconds> waits;
  std::string last_failure;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    const auto asked_at = std::chrono::steady_clock::now();
    auto answer = test::http_request(h.host->port(), "GET", "/api/host", "", "Authorization: Bearer " + h.token + "\r\n",
                                     30s);
    waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked_at));
    if (!answer || answer->status != 200) {
      ++unanswered;
      last_failure = answer ? std::to_string(answer->status) + " " + answer->body : std::string("no answer");
    }
    most_ssh = std::max(most_ssh, test::ssh_children_of(h.host->pid()).size());
  }
  EXPECT_EQ(unanswered, 0u) << waits.size() << " asked; the last failure: " << last_failure << "\n" << h.host->err();
  ASSERT_FALSE(waits.empty());
  std::sort(waits.begin(), waits.end());
  const auto p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  EXPECT_LT(p99, 50ms) << waits.size() << " asked; the slowest " << waits.back().count() << " us";
  EXPECT_LE(most_ssh, kTunnelRunsAtOnce) << "ssh processes at once";

  // Every machine had its turn: each shows ssh's own reason, but for the
  // few whose next try runs right now.
  auto list = h.call("GET", "/api/vq/machines");
  ASSERT_EQ(list.status, 200);
  std::size_t failed = 0, trying = 0;
  std::string other;
  for (const Json& m : list.body["machines"]) {
    if (m.value("kind", "") != "ssh") continue;
    const Json& detail = m["detail"];
    if (m["status"] == "bootstrapping")
      ++trying;
    else if (m["status"] == "unreachable" && detail.is_string() &&
             detail.get<std::string>().find("Connection refused") != std::string::npos)
      ++failed;
    else
      other = dump_compact(m);
  }
  EXPECT_LE(trying, kTunnelRunsAtOnce);
  EXPECT_EQ(failed + trying, kMachines) << other;
}

}  // namespace
}  // namespace ax
