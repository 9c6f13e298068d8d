#include "helper/listener_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// Real listeners: the owner comes from the kernel, and agrees with what
// /proc/net/tcp and tcp6 say of the same sockets.
TEST(ListenerOwner, OfRealSockets) {
  struct Case {
    int family;
    const char* address;
    bool listen;
    // Whether the lookup must name an owner for this socket; if not, it must return nothing.
    bool counts;
  } cases[] = {
      {AF_INET, "127.0.0.1", true, true},
      {AF_INET, "0.0.0.0", true, true},
      {AF_INET6, "::1", true, true},
      {AF_INET, "127.0.0.2", true, false},  // loopback, but not an address a host listens on
      {AF_INET, "127.0.0.1", false, false},  // bound, not listening
  };
  for (const auto& c : cases) {
    int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Large enough for either family, and zeroed, so the port stays 0 and the kernel picks a free
    // one at bind.
    sockaddr_storage st{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&st);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, c.address, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&st);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, c.address, &a->sin6_addr);
      len = sizeof *a;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&st), len), 0) << c.address;
    if (c.listen) ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len);
    // The address was read back after bind, so it now holds the port the kernel chose, in network
    // byte order.
    const std::uint16_t port =
        ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&st)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&st)->sin6_port);
    const std::optional<unsigned> want = c.counts ? std::optional<unsigned>(::getuid()) : std::nullopt;
    EXPECT_EQ(listener_uid(port), want) << c.address;
    // Read while the socket is still open, since its row goes away with it.
    const std::string v4 = test::read_text("/proc/net/tcp"), v6 = test::read_text("/proc/net/tcp6");
    auto from_tables = listener_uid_in_table(v4, port);
    if (!from_tables) from_tables = listener_uid_in_table(v6, port);
    EXPECT_EQ(from_tables, want) << c.address;
    ::close(fd);
  }
}

TEST(ListenerOwner, CountsOnlyLocalAddresses) {
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [](std::string_view local, std::string_view state, unsigned uid) {
    return fmt::format("   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  {}        0 1 1 0 100 0 0 10 0\n",
                       local, state, uid);
  };
  struct Case {
    std::string table;
    std::optional<unsigned> uid;
  };
  const std::vector<Case> cases = {
      {head + row("0100007F:1216", "0A", 1000), 1000u},                            // 127.0.0.1:4630
      {head + row("00000000:1216", "0A", 1001), 1001u},                            // 0.0.0.0
      {head + row("00000000000000000000000001000000:1216", "0A", 1002), 1002u},    // ::1
      {head + row("00000000000000000000000000000000:1216", "0A", 1003), 1003u},    // ::
      {head + row("0501A8C0:1216", "0A", 2000), std::nullopt},                     // 192.168.1.5 only
      {head + row("0501A8C0:1216", "0A", 2000) + row("0100007F:1216", "0A", 1000), 1000u},
      {head + row("0000000000000000FFFF00000501A8C0:1216", "0A", 2000), std::nullopt},
      {head + row("0100007F:1216", "01", 2000), std::nullopt},                     // not listening
      {head + row("0100007F:1217", "0A", 2000), std::nullopt},                     // another port
      {head, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listener_uid_in_table(c.table, 4630), c.uid) << c.table;
}

}  // namespace
}  // namespace ax
