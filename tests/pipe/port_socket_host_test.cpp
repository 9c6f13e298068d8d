// A screen's socket at /ws/port/<p> of the running host, piped to local
// TCP servers on 127.0.0.1 and ::1; and the same through the bridge of
// /m/local/ws/port/<p>, the host's socket to itself.
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/running_host.hpp"
#include "support/port_server.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Everything the port sends back until `size` bytes came, or what ended it.
std::string echoed(test::ScreenSocket& s, std::size_t size) {
  std::string all;
  while (all.size() < size) {
    std::string part = s.next_bytes();
    if (!s.last_was_binary() || part.starts_with("closed ") || part == "timeout") return all + "|" + part;
    all += part;
  }
  return all;
}

TEST(PortSocket, BytesBothWaysToAPortOnEitherLoopback) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer v4(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  test::PortServer v6(asio::ip::address_v6::loopback(), test::PortServer::Mode::echo);
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (std::string road : {"/ws/port/", "/m/local/ws/port/"}) {
    for (std::uint16_t port : {v4.port(), v6.port()}) {
      test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(port));
      s.send_binary("hello");
      EXPECT_EQ(echoed(s, 5), "hello") << road << port;
      // Text messages are not the port's.
      s.send("dropped");
      s.send_binary(big);
      EXPECT_EQ(echoed(s, big.size()), big) << road << port;
      s.close(1000);
    }
  }
}

TEST(PortSocket, HowThePortsEndReachTheScreen) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer bye(asio::ip::address_v4::loopback(), test::PortServer::Mode::bye);
  test::PortServer reset(asio::ip::address_v4::loopback(), test::PortServer::Mode::reset);
  struct Case {
    std::uint16_t port;
    std::string first;  // the first message's bytes, or the close
    std::string end;
  } cases[] = {
      {bye.port(), "bye", "closed 1000 "},
      {unused_port(), "closed 1011 port closed", ""},
  };
  for (std::string road : {"/ws/port/", "/m/local/ws/port/"}) {
    for (const auto& c : cases) {
      test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(c.port));
      EXPECT_EQ(s.next_bytes(), c.first) << road << c.port;
      if (!c.end.empty()) {
        EXPECT_EQ(s.next_bytes(), c.end) << road << c.port;
      }
    }
    // A reset while the host reads the port.
    test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(reset.port()));
    s.send_binary("x");
    EXPECT_EQ(s.next_bytes(), "closed 1011 port closed") << road;
  }
}

}  // namespace
}  // namespace ax
