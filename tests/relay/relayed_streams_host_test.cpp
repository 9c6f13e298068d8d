// A paired screen's WebSockets through the built host: channel streams
// opened on the host's own sockets, refused where screens may not go, and
// ended with the stream or the channel.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "relay/relayed_host.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

using test::FakeScreen;
using test::RelayedHost;

// A TCP echo server on 127.0.0.1 that counts the connections that ended.
class EchoServer {
 public:
  EchoServer() {
    fd_ = test::TinyServer::listen_on_loopback(port_);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (::write(c, buf, static_cast<std::size_t>(n)) < 0) break;
          }
          ::close(c);
          ++ended_;
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.detach();
  }
  int port() const { return port_; }
  int ended() const { return ended_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> ended_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

Json open_message(std::uint32_t sid, const std::string& path) { return Json{{"t", "open"}, {"sid", sid}, {"p", path}}; }

// The stream messages of `sid` once there are at least `n`.
std::vector<Json> wait_stream(FakeScreen& screen, std::uint32_t sid, std::size_t n) {
  test::poll_until([&] { return screen.stream_messages(sid).size() >= n; });
  return screen.stream_messages(sid);
}

TEST(RelayedStreamsHost, StreamsOpenOnTheHostsSocketsAndAreRefusedElsewhere) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-streams");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  screen.send(open_message(1, "/ws/sessions/" + id));
  auto got = wait_stream(screen, 1, 2);
  ASSERT_GE(got.size(), 2u) << dump_compact(screen.events());
  EXPECT_EQ(got[0], (Json{{"t", "opened"}, {"sid", 1}}));
  EXPECT_EQ(got[1]["t"], "text");
  EXPECT_EQ(Json::parse(got[1]["d"].get<std::string>())["t"], "history");

  struct Refused {
    std::uint32_t sid;
    std::string path;
    Json close;
  } refused[] = {
      {2, "/_remote/x", Json{{"t", "close"}, {"sid", 2}, {"code", 4404}, {"reason", "No such stream."}}},
      {3, "/_remoteAnything", Json{{"t", "close"}, {"sid", 3}, {"code", 4404}, {"reason", "No such stream."}}},
      {4, "/api/sessions", Json{{"t", "close"}, {"sid", 4}, {"code", 4403}, {"reason", "Not allowed."}}},
      {5, "/ws/../api/relay", Json{{"t", "close"}, {"sid", 5}, {"code", 4403}, {"reason", "Not allowed."}}},
  };
  for (const auto& c : refused) {
    screen.send(open_message(c.sid, c.path));
    auto closed = wait_stream(screen, c.sid, 1);
    ASSERT_EQ(closed.size(), 1u) << c.path;
    EXPECT_EQ(closed[0], c.close) << c.path;
  }
}

TEST(RelayedStreamsHost, BinarySentBeforeOpeningArrivesAfterItAndReusedIdsReplaceTheOlderStream) {
  RelayedHost r;
  EchoServer echo;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-port");
  const std::string port_path = "/ws/port/" + std::to_string(echo.port());
  screen.send(open_message(7, port_path));
  screen.send_binary(7, "early bytes");
  ASSERT_TRUE(test::poll_until([&] { return !screen.binaries(7).empty(); })) << dump_compact(screen.events());
  EXPECT_EQ(screen.stream_messages(7)[0], (Json{{"t", "opened"}, {"sid", 7}}));
  std::string echoed;
  for (const auto& b : screen.binaries(7)) echoed += b;
  ASSERT_TRUE(test::poll_until([&] {
    echoed.clear();
    for (const auto& b : screen.binaries(7)) echoed += b;
    return echoed.size() >= 11;
  }));
  EXPECT_EQ(echoed, "early bytes");

  // The same sid again: the older local socket ends, the screen hears
  // nothing of it, the newer stream works.
  screen.send(open_message(7, port_path));
  ASSERT_TRUE(test::poll_until([&] { return echo.ended() >= 1; }));
  ASSERT_TRUE(test::poll_until([&] { return screen.stream_messages(7).size() >= 2; }));
  screen.send_binary(7, "again");
  ASSERT_TRUE(test::poll_until([&] {
    std::string all;
    for (const auto& b : screen.binaries(7)) all += b;
    return all == "early bytesagain";
  })) << dump_compact(screen.events()) << " ended " << echo.ended();
  for (const Json& m : screen.stream_messages(7)) EXPECT_EQ(m["t"], "opened") << dump_compact(m);

  // The channel's end ends every stream's local socket.
  screen.send(open_message(8, port_path));
  ASSERT_TRUE(test::poll_until([&] { return !screen.stream_messages(8).empty(); }));
  auto removed = r.h.call("DELETE", "/api/devices/phone-port");
  ASSERT_EQ(removed.status, 200);
  EXPECT_TRUE(test::poll_until([&] { return echo.ended() >= 3; })) << echo.ended();
}

}  // namespace
}  // namespace ax
