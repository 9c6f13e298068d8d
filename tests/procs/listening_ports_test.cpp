#include "procs/listening_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// A socket listening on a free high loopback port; closed at the end.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::uint16_t p = 40000 + static_cast<std::uint16_t>(::getpid() % 20000);; ++p) {
      a.sin_port = htons(p);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port = p;
        break;
      }
    }
    ::listen(fd, 4);
  }
  ~Listener() { ::close(fd); }
};

TEST(ListeningPorts, SsLines) {
  auto full = parse_ss_line(R"(LISTEN 0      511        127.0.0.1:5173       0.0.0.0:*    users:(("node",pid=4242,fd=21),("node",pid=1,fd=3)))");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->address, "127.0.0.1");
  EXPECT_EQ(full->port, 5173);
  EXPECT_EQ(full->command, "node");
  EXPECT_EQ(full->pid, 4242u);

  auto bare = parse_ss_line("LISTEN 0 511 *:8080 *:*");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->address, "*");
  EXPECT_EQ(bare->port, 8080);
  EXPECT_FALSE(bare->command);
  EXPECT_FALSE(bare->pid);

  auto v6 = parse_ss_line("LISTEN 0 4096 [::1]:5173 [::]:*");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "[::1]");
  EXPECT_FALSE(parse_ss_line("LISTEN 0 1 *:99999 *:*"));
  EXPECT_FALSE(parse_ss_line("garbage"));
}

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
    EXPECT_GE(item["port"].get<int>(), 1024);
    EXPECT_NE(item["port"].get<int>(), excluded.port);
    saw_mine = saw_mine || item["port"] == mine.port;
  }
  EXPECT_TRUE(saw_mine) << listed.dump();
}

}  // namespace
}  // namespace ax
