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

#include "support/host_process.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct RunningHost {
  test::TempDir dir;
  std::unique_ptr<test::HostProcess> host;
  std::string token;

  RunningHost() {
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_NO_BROWSER", "1"},
                                           {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                           {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                                           {"HOME", dir.path().string()}};
    host = std::make_unique<test::HostProcess>(env);
    auto url = host->wait_ready(30s);
    if (url) token = url->substr(url->find("t=") + 2);
  }
};

// A TCP server on one loopback address: each connection is echoed, or
// answered "bye" and closed, or reset after its first byte.
class PortServer {
 public:
  enum class Mode { echo, bye, reset };
  PortServer(asio::ip::address address, Mode mode) : acceptor_(io_, tcp::endpoint(address, 0)), mode_(mode) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~PortServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::io_context wake;
    tcp::socket s(wake);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Each connection's thread is joined before the server goes: they end
  // when the host closes its side.
  void serve() {
    std::vector<std::thread> answering;
    while (!stop_) {
      boost::system::error_code ec;
      auto s = std::make_shared<tcp::socket>(io_);
      acceptor_.accept(*s, ec);
      if (ec || stop_) break;
      answering.emplace_back([this, s] { answer(*s); });
    }
    for (auto& t : answering) t.join();
  }
  void answer(tcp::socket& s) {
    boost::system::error_code ec;
    if (mode_ == Mode::reset) {
      // Reset once the screen's first byte came, so the host is reading.
      char first = 0;
      s.read_some(asio::buffer(&first, 1), ec);
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);
      return;
    }
    if (mode_ == Mode::bye) {
      asio::write(s, asio::buffer(std::string("bye")), ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    char buf[65536];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asio::write(s, asio::buffer(buf, n), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Mode mode_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  PortServer v4(asio::ip::address_v4::loopback(), PortServer::Mode::echo);
  PortServer v6(asio::ip::address_v6::loopback(), PortServer::Mode::echo);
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
      s.ws.close(boost::beast::websocket::close_code::normal);
    }
  }
}

TEST(PortSocket, HowThePortsEndReachTheScreen) {
  RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  PortServer bye(asio::ip::address_v4::loopback(), PortServer::Mode::bye);
  PortServer reset(asio::ip::address_v4::loopback(), PortServer::Mode::reset);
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
