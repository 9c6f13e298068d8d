// A data folder with thousands of machines whose ssh fails at once, on the
// built host: until every machine has had its try and shows why it failed,
// every GET /api/host is answered (99 in 100 within 50 ms) and the tunnel
// runs take turns (never more ssh processes at once than runs may go). With hundreds of them in line behind a slow pace,
// the person's own machine goes ahead of them when added and on a Retry,
// its messages are answered, and ssh starts no faster than the pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <vector>

#include "support/fake_machine_host.hpp"
#include "support/host_children.hpp"
#include "support/port_server.hpp"
#include "support/test_models.hpp"
#include "support/unreachable_machines.hpp"
#include "vq/tunnelled_host.hpp"
#include "vq/vq_host_fixture.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMachines = 2000;

// `count` machines of the host's own device whose ssh fails at once (at
// the reserved port), written after a first start wrote its device
// identity and ended: the ssh configuration for them, empty when that
// failed.
std::filesystem::path write_failing_machines(test::VqHost& h, std::size_t count, const test::ReservedPort& refusing) {
  h.start();
  h.host->signal(SIGTERM);
  if (h.host->wait_exit(60s) != 0) return {};
  const std::string device = Json::parse(test::read_text(h.data / "device.json")).value("id", "");
  if (device.empty()) return {};
  return test::write_unreachable_machines(h.data, device, count, refusing.port());
}

TEST(ManyMachinesOnTheHost, ThousandsOfMachinesWhoseSshFailsLeaveTheHostAnswering) {
  test::VqHost h;
  const test::ReservedPort refusing;
  const auto config = write_failing_machines(h, kMachines, refusing);
  ASSERT_FALSE(config.empty()) << h.host->err();
  h.start({{"PELORCAST_SSH_CONFIG", config.string()}});

  // Every machine had its turn once each shows ssh's own reason, but for
  // the few whose next try runs right now.
  std::size_t failed = 0, trying = 0;
  std::string other;
  auto count_turns = [&] {
    auto list = h.call("GET", "/api/vq/machines");
    if (list.status != 200) return false;
    failed = trying = 0;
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
    return failed + trying == kMachines && trying <= kTunnelRunsAtOnce;
  };

  // One request after another, each on a connection of its own, the
  // host's ssh children counted between them, until every
  // machine had its turn: at the default pace that is about 40 s, more on
  // a machine whose ssh starts slowly, when the runs at once set the pace.
  std::size_t unanswered = 0, most_ssh = 0;
  std::size_t asked = 0;
  std::string last_failure;
  bool all_tried = false;
  const auto until = std::chrono::steady_clock::now() + 300s;
  auto next_count = std::chrono::steady_clock::now() + 1s;
  while (!all_tried && std::chrono::steady_clock::now() < until) {
    auto answer = test::http_request(h.host->port(), "GET", "/api/host", "", "Authorization: Bearer " + h.token + "\r\n",
                                     30s);
    ++asked;
    if (!answer || answer->status != 200) {
      ++unanswered;
      last_failure = answer ? std::to_string(answer->status) + " " + answer->body : std::string("no answer");
    }
    most_ssh = std::max(most_ssh, test::ssh_children_of(h.host->pid()).size());
    if (std::chrono::steady_clock::now() >= next_count) {
      all_tried = count_turns();
      next_count = std::chrono::steady_clock::now() + 1s;
    }
  }
  EXPECT_EQ(unanswered, 0u) << asked << " asked; the last failure: " << last_failure << "\n" << h.host->err();
  // How fast they are answered is bench_many_machines' figure.
  EXPECT_GT(asked, 0u);
  EXPECT_LE(most_ssh, kTunnelRunsAtOnce) << "ssh processes at once";
  EXPECT_LE(trying, kTunnelRunsAtOnce);
  EXPECT_TRUE(all_tried) << failed << " failed and " << trying << " trying of " << kMachines << "; " << other;
}

// The stand-in ssh's calls so far: when each began (ms since the epoch,
// as the stand-in logged it), whether it was for one of the machines that
// fail, and whether it was the tunnel of the person's machine ("ann@box").
struct SshStart {
  std::int64_t at = 0;
  bool failing = false;
  bool box_tunnel = false;
};

std::vector<SshStart> ssh_starts(const std::filesystem::path& log) {
  std::vector<SshStart> out;
  const std::string text = test::read_text(log);
  std::size_t from = 0;
  for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1) {
    auto call = parse_lenient(text.substr(from, lf - from));
    // A call's first line; the second carries its input.
    if (!call || call->value("stdin", "") != "") continue;
    const std::string args = dump_compact((*call)["args"]);
    out.push_back(SshStart{call->value("at", std::int64_t{0}), args.find("nobody@127.0.0.1") != std::string::npos,
                           args.find("ann@box") != std::string::npos && args.find("\"-N\"") != std::string::npos});
  }
  return out;
}

std::size_t failing_before(const std::vector<SshStart>& starts, std::size_t index) {
  return static_cast<std::size_t>(
      std::count_if(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(index), [](const SshStart& s) {
        return s.failing;
      }));
}

TEST(ManyMachinesOnTheHost, ThePersonsMachineGoesAheadOfHundredsThatFail) {
  constexpr std::size_t kFailing = 300;
  constexpr int kPerSecond = 10;
  test::FakeMachineHost box([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    if (line.starts_with("POST /api/title ")) return test::http_reply(200, R"({"title":"Box work"})");
    if (line.starts_with("POST /api/sessions/h-1/messages ")) return test::http_reply(200, "{}");
    return test::machine_answer(line);
  });
  test::VqHost h;
  const test::ReservedPort refusing;
  ASSERT_FALSE(write_failing_machines(h, kFailing, refusing).empty()) << h.host->err();
  // The machines in line fail at once as ssh does; the person's readies.
  Json rules = Json::array({Json{{"arg", "nobody@127.0.0.1"},
                                 {"stderr", "ssh: connect to host 127.0.0.1 port 9: Connection refused\n"},
                                 {"code", 255}}});
  for (Json& rule : test::readied_host_rules(box.port(), test::kMachineToken, test::put_fake_build(h.dir / "remote")))
    rules.push_back(std::move(rule));
  test::write_text(h.dir / "ssh.json", dump_compact(Json{{"rules", rules}}));
  const auto log = h.dir / "ssh.jsonl";
  test::write_test_models(h.data, "http://127.0.0.1:9/v1");
  h.start({{"PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string()},
           {"FAKE_SSH_SCRIPT", (h.dir / "ssh.json").string()},
           {"FAKE_SSH_LOG", log.string()},
           {"PELORCAST_REMOTE_DIR", (h.dir / "remote").string()},
           {"PELORCAST_CACHE_DIR", (h.dir / "cache").string()},
           {"PELORCAST_TUNNEL_RUNS_PER_SECOND", std::to_string(kPerSecond)}});
  // The line stands: every failing machine waits its turn.
  ASSERT_TRUE(test::poll_until([&] { return ssh_starts(log).size() >= 10; }, 60s)) << h.host->err();

  auto status = [&](const std::string& id) {
    for (const Json& m : h.call("GET", "/api/vq/machines").body.value("machines", Json::array()))
      if (m.value("id", "") == id) return m.value("status", "");
    return std::string();
  };
  // Where the tunnels of the person's machine are in the log.
  auto box_tunnels = [&] {
    std::vector<std::size_t> at;
    const auto starts = ssh_starts(log);
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (starts[i].box_tunnel) at.push_back(i);
    return at;
  };

  // Added by the person: up while most of the line still waits.
  auto added = h.call("POST", "/api/vq/machines", R"({"target":"ann@box","name":"Box","port":2222})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.body["machine"].value("id", "");
  ASSERT_TRUE(test::poll_until([&] { return status(id) == "connected"; }, 120s)) << status(id) << h.host->err();
  ASSERT_EQ(box_tunnels().size(), 1u);
  EXPECT_LT(failing_before(ssh_starts(log), box_tunnels()[0]), kFailing);

  // A session there and a message to it are answered through the tunnel.
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", "/srv/app"}, {"text", "Fix the box"}, {"machineId", id}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string session = made.body["session"].value("id", "");
  auto more = h.call("POST", "/api/vq/sessions/" + session + "/messages", R"({"text":"And the fan"})");
  EXPECT_EQ(more.status, 200) << more.body;

  // A Retry goes ahead too.
  EXPECT_EQ(h.call("POST", "/api/vq/machines/" + id + "/retry").status, 200);
  ASSERT_TRUE(test::poll_until([&] { return box_tunnels().size() == 2 && status(id) == "connected"; }, 120s))
      << status(id);
  EXPECT_LT(failing_before(ssh_starts(log), box_tunnels()[1]), kFailing);
  more = h.call("POST", "/api/vq/sessions/" + session + "/messages", R"({"text":"And the lid"})");
  EXPECT_EQ(more.status, 200) << more.body;

  // The failing machines' ssh, one start each run, no faster than the pace
  // (a start or so more at either end, for the stand-in's own start).
  std::vector<std::int64_t> failing;
  for (const SshStart& s : ssh_starts(log))
    if (s.failing) failing.push_back(s.at);
  std::sort(failing.begin(), failing.end());
  ASSERT_GE(failing.size(), 20u);
  const double span = static_cast<double>(failing.back() - failing.front()) / 1000.0;
  EXPECT_LE(static_cast<double>(failing.size()), kPerSecond * (span + 1.0) + kTunnelRunsAtOnce)
      << failing.size() << " in " << span << " s";
  std::map<std::int64_t, int> per_second;
  for (std::int64_t at : failing) ++per_second[at / 1000];
  int most = 0;
  for (const auto& [second, n] : per_second) most = std::max(most, n);
  RecordProperty("most_in_one_second", most);

  h.host->signal(SIGTERM);
  EXPECT_TRUE(h.host->wait_exit(60s).has_value());
}

// Every road that starts ssh keeps to PELORCAST_TUNNEL_RUNS_PER_SECOND, over
// all machines at once: with hundreds of machines whose ssh exits 255 at
// once, a person's Retry and removal, and twenty machine tests started
// together among them, no second of the stand-in ssh's log holds more
// starts than the setting allows (a few more for the stand-in's own start,
// which a loaded machine may hold back). Before, the tunnels' runs alone
// kept to it: the tests' ssh started all at once.
TEST(ManyMachinesOnTheHost, EveryRoadThatStartsSshKeepsToThePace) {
  constexpr std::size_t kFailing = 400;
  constexpr int kPerSecond = 10;
  test::VqHost h;
  const test::ReservedPort refusing;
  ASSERT_FALSE(write_failing_machines(h, kFailing, refusing).empty()) << h.host->err();
  // No rule: every call exits 255 at once, as an ssh that cannot connect.
  test::write_text(h.dir / "ssh.json", R"({"rules":[]})");
  const auto log = h.dir / "ssh.jsonl";
  test::write_test_models(h.data, "http://127.0.0.1:9/v1");
  h.start({{"PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string()},
           {"FAKE_SSH_SCRIPT", (h.dir / "ssh.json").string()},
           {"FAKE_SSH_LOG", log.string()},
           {"PELORCAST_TUNNEL_RUNS_PER_SECOND", std::to_string(kPerSecond)}});
  ASSERT_TRUE(test::poll_until([&] { return ssh_starts(log).size() >= 20; }, 60s)) << h.host->err();
  // The person's own roads meanwhile: a Retry, a removal and the tests.
  EXPECT_EQ(h.call("POST", "/api/vq/machines/ssh-far1/retry").status, 200);
  EXPECT_EQ(h.call("DELETE", "/api/vq/machines/ssh-far2").status, 200);
  for (int i = 0; i < 20; ++i) {
    auto tested = h.call("POST", "/api/vq/machine-tests", R"({"target":"nobody@127.0.0.1"})");
    EXPECT_EQ(tested.status, 201) << tested.body;
  }
  const std::size_t until = ssh_starts(log).size() + 8 * kPerSecond;
  ASSERT_TRUE(test::poll_until([&] { return ssh_starts(log).size() >= until; }, 120s)) << h.host->err();

  std::vector<std::int64_t> at;
  for (const SshStart& s : ssh_starts(log)) at.push_back(s.at);
  std::sort(at.begin(), at.end());
  // The most starts in any second, a window at each start.
  std::size_t most = 0;
  for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
    while (at[i] - at[j] >= 1000) ++j;
    most = std::max(most, i - j + 1);
  }
  const double seconds = static_cast<double>(at.back() - at.front()) / 1000.0;
  EXPECT_LE(most, kPerSecond + kTunnelRunsAtOnce) << at.size() << " starts in " << seconds << " s";
  RecordProperty("most_in_one_second", static_cast<int>(most));
  h.host->signal(SIGTERM);
  EXPECT_TRUE(h.host->wait_exit(60s).has_value());
}

}  // namespace
}  // namespace ax
