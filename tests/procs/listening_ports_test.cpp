/*
 * Checks the path from raw listener data to the JSON list of ports: text or /proc is parsed into
 * ListeningPort entries, and listening_ports_json filters, sorts and renders them. The table tests
 * feed fixed ss and lsof text, so their results don't depend on the machine. Others open real
 * sockets through Listener, gather entries and look for their own port, since other processes'
 * listeners may appear beside it. The last two cover an lsof that can't be found and one that
 * hangs; both must give an empty list.
 */
#include "procs/listening_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "procs/process_table.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket listening on a free high loopback port; closed at the end.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // The same port on ::1; false when the system has no IPv6 loopback.
  bool also_on_ipv6_loopback() {
    int six = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Needs the port the constructor bound, so that both families share one number and the listing
    // has a duplicate to fold.
    a.sin6_port = htons(port);
    if (six < 0 || ::bind(six, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(six, 4) != 0) {
      if (six >= 0) ::close(six);
      return false;
    }
    ipv6_fds.push_back(six);
    return true;
  }
  std::vector<int> ipv6_fds;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Starts at a port derived from the pid, so test processes running side by side seldom try the
    // same one: pid 61234 gives 40000 + 1234 = 41234, and the highest start is 59999. A port that
    // is taken fails the bind and the next is tried, which is how two Listeners in one test get
    // different ports.
    for (std::uint16_t p = 40000 + static_cast<std::uint16_t>(::getpid() % 20000);; ++p) {
      a.sin_port = htons(p);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port = p;
        break;
      }
    }
    ::listen(fd, 4);
  }
  ~Listener() {
    ::close(fd);
    for (int f : ipv6_fds) ::close(f);
  }
};

TEST(ListeningPorts, SsLines) {
  // Two processes share the socket; command and pid come from the first, so 4242 and not 1.
  auto full = parse_ss_line(R"(LISTEN 0      511        127.0.0.1:5173       0.0.0.0:*    users:(("node",pid=4242,fd=21),("node",pid=1,fd=3)))");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->address, "127.0.0.1");
  EXPECT_EQ(full->port, 5173);
  EXPECT_EQ(full->command, "node");
  EXPECT_EQ(full->pid, 4242u);

  // Without a users column the port still counts, with command and pid left empty.
  auto bare = parse_ss_line("LISTEN 0 511 *:8080 *:*");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->address, "*");
  EXPECT_EQ(bare->port, 8080);
  EXPECT_FALSE(bare->command);
  EXPECT_FALSE(bare->pid);

  auto v6 = parse_ss_line("LISTEN 0 4096 [::1]:5173 [::]:*");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "[::1]");
  // 99999 is above 65535, the highest port, so the line gives no entry.
  EXPECT_FALSE(parse_ss_line("LISTEN 0 1 *:99999 *:*"));
  EXPECT_FALSE(parse_ss_line("garbage"));
}

// Of the eight entries, 22, 80 and 631 fall below 1024, 4630 is excluded, and the second 5173
// yields to the first. What stays is sorted by port: 1024, 3000, 5173, with a missing command or
// pid rendered as null.
TEST(ListeningPorts, FilterOrderAndForm) {
  std::vector<ListeningPort> entries = {
      {"127.0.0.1", 5173, "node", 1},  {"[::1]", 5173, "node", 2}, {"*", 22, "sshd", 3},
      {"*", 80, std::nullopt, std::nullopt}, {"*", 631, "cupsd", 4}, {"*", 1024, std::nullopt, std::nullopt},
      {"*", 4630, "ax-host", 5},        {"*", 3000, "vite", 6},
  };
  EXPECT_EQ(dump_compact(listening_ports_json(entries, {4630})),
            R"([{"port":1024,"address":"*","command":null,"pid":null},)"
            R"({"port":3000,"address":"*","command":"vite","pid":6},)"
            R"({"port":5173,"address":"127.0.0.1","command":"node","pid":1}])");
}

TEST(ListeningPorts, ProcScanFindsOurListener) {
  Listener l;
  auto entries = read_proc_listeners();
  bool found = false;
  for (const auto& e : entries) {
    if (e.port != l.port) continue;
    found = true;
    EXPECT_EQ(e.address, "127.0.0.1");
    EXPECT_EQ(e.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(e.command.has_value());
  }
  EXPECT_TRUE(found);
}

TEST(ListeningPorts, WholeListingLeavesOutExcluded) {
  Listener mine, excluded;
  Json listed = test::run_task(collect_listening_ports({excluded.port}));
  bool saw_mine = false;
  for (const auto& item : listed) {
    // These two checks hold for each item, whoever owns the port.
    EXPECT_GE(item["port"].get<int>(), 1024);
    EXPECT_NE(item["port"].get<int>(), excluded.port);
    saw_mine = saw_mine || item["port"] == mine.port;
  }
  EXPECT_TRUE(saw_mine) << listed.dump();
}

constexpr std::string_view kLsofHeader = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

// One lsof line with the given command, PID and NAME columns.
std::string lsof_line(std::string_view command, std::string_view pid, std::string_view name) {
  // The name lands in the ninth column, as NAME does in the header. TYPE stays IPv4 even for
  // bracketed addresses, so the expected address can come from NAME alone.
  return std::string(command) + " " + std::string(pid) + " me 21u IPv4 0x1 0t0 TCP " + std::string(name) +
         " (LISTEN)\n";
}

TEST(ListeningPorts, LsofOutputTable) {
  struct Case {
    std::string name;
    std::string lines;  // after the header
    std::vector<std::uint16_t> excluded;
    std::string want;
  };
  // A bad port drops the line, while a bad pid only turns into null and keeps the port. Splitting
  // at the last colon leaves [fe80::1%lo0] whole and takes 5555 as the port. For 3000 on both
  // families the earlier line wins, so the order of lines matters.
  const Case cases[] = {
      {"header only", "", {}, "[]"},
      {"ipv6 loopback", lsof_line("node", "41", "[::1]:8080"), {},
       R"([{"port":8080,"address":"[::1]","command":"node","pid":41}])"},
      {"every address", lsof_line("vite", "42", "*:5000"), {},
       R"([{"port":5000,"address":"*","command":"vite","pid":42}])"},
      {"star for a port", lsof_line("odd", "43", "*:*"), {}, "[]"},
      {"no colon", lsof_line("odd", "43", "localhost"), {}, "[]"},
      {"port too large", lsof_line("odd", "43", "*:65536"), {}, "[]"},
      {"escaped blank", lsof_line("Google\\x20Chrome", "44", "127.0.0.1:9222"), {},
       R"([{"port":9222,"address":"127.0.0.1","command":"Google Chrome","pid":44}])"},
      {"both families once, the first line's address",
       lsof_line("next", "45", "127.0.0.1:3000") + lsof_line("next", "45", "[::1]:3000"), {},
       R"([{"port":3000,"address":"127.0.0.1","command":"next","pid":45}])"},
      {"system ports never, 1024 does",
       lsof_line("sshd", "1", "*:22") + lsof_line("httpd", "2", "*:80") + lsof_line("cupsd", "3", "[::1]:631") +
           lsof_line("low", "4", "*:1024"),
       {}, R"([{"port":1024,"address":"*","command":"low","pid":4}])"},
      {"the host's own port", lsof_line("ax-host", "5", "127.0.0.1:4630") + lsof_line("x", "6", "*:4631"), {4630},
       R"([{"port":4631,"address":"*","command":"x","pid":6}])"},
      {"pid not a number", lsof_line("x", "pid?", "*:7000"), {},
       R"([{"port":7000,"address":"*","command":"x","pid":null}])"},
      {"plus sign pid, sorted", lsof_line("b", "+7", "*:9000") + lsof_line("a", "8", "*:8000"), {},
       R"([{"port":8000,"address":"*","command":"a","pid":8},{"port":9000,"address":"*","command":"b","pid":7}])"},
      {"too few columns", "node 41 me 21u IPv4 0x1 0t0 TCP\n", {}, "[]"},
      {"address with colons, split at the last", lsof_line("x", "9", "[fe80::1%lo0]:5555"), {},
       R"([{"port":5555,"address":"[fe80::1%lo0]","command":"x","pid":9}])"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(kLsofHeader) + c.lines;
    EXPECT_EQ(dump_compact(listening_ports_json(parse_lsof_output(text), c.excluded)), c.want) << c.name;
  }
  EXPECT_TRUE(parse_lsof_output(lsof_line("first", "1", "*:5000")).empty()) << "the first line is the header";
}

// The real lsof: its line format is the one macOS's prints.
TEST(ListeningPorts, RealLsofListsTestListenerOnce) {
  Listener mine, excluded;
  const bool both = mine.also_on_ipv6_loopback();
  auto gathered = test::run_task(gather_lsof_listeners());
  std::vector<std::string> addresses;
  for (const auto& e : gathered) {
    if (e.port == mine.port) addresses.push_back(e.address);
  }
  ASSERT_FALSE(addresses.empty()) << "lsof did not list 127.0.0.1:" << mine.port;
  // The gathered entries still hold one per family; listening_ports_json folds them, hence the
  // count of 1 below.
  if (both) {
    EXPECT_EQ(addresses.size(), 2u);
  }
  Json listed = listening_ports_json(gathered, {excluded.port});
  int seen = 0;
  for (const auto& item : listed) {
    EXPECT_GE(item["port"].get<int>(), 1024);
    EXPECT_NE(item["port"].get<int>(), excluded.port);
    if (item["port"] != mine.port) continue;
    ++seen;
    EXPECT_EQ(item["address"], addresses.front());
    EXPECT_EQ(item["pid"], ::getpid());
  }
  EXPECT_EQ(seen, 1) << listed.dump();
}

TEST(ListeningPorts, LsofMissingGivesNothing) {
  test::TempDir empty;
  // PATH holds just an empty folder, so lsof can't be found by name.
  test::ScopedEnv path("PATH", empty.path().string());
  auto gathered = test::run_task(gather_lsof_listeners());
  EXPECT_TRUE(gathered.empty());
}

TEST(ListeningPorts, HangingLsofEndedAtFiveSeconds) {
  test::TempDir dir;
  // Names the file through which the fake's pid comes back, so the end of the process itself can
  // be checked below.
  test::ScopedEnv pid_file("FAKE_LSOF_PID", (dir / "pid").string());
  // Taken before the start; the 4900 ms bound leaves 100 ms of slack under the five-second limit.
  auto started = std::chrono::steady_clock::now();
  auto gathered = test::run_task(gather_lsof_listeners((test::source_dir() / "tests/fakes/lsof/lsof").string()));
  // The fake lsof hangs until it is ended: an end at all is its limit's.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_TRUE(gathered.empty());
  auto text = read_file(dir / "pid");
  ASSERT_TRUE(text);
  auto pid = parse_decimal<std::int32_t>(trim_unicode(*text));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::poll_until([&] { return !read_process_entry(*pid); }, 30s)) << "the hung lsof still runs";
}

}  // namespace
}  // namespace ax
