// `ax-host forward`, the built program: a local port carried to a running
// host's /ws/port/<p> with its token, each side's end on its own, a token
// the host refuses, its usage and bind errors.
#include "main/forward_command.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/fake_machine_host.hpp"
#include "support/host_process.hpp"
#include "support/port_server.hpp"
#include "support/running_host.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The command's ready line's port, 0 when none came.
std::uint16_t ready_port(test::HostProcess& forward) {
  auto line = forward.read_line_starting("PELORCAST_FORWARD ", 30s);
  if (!line) return 0;
  return static_cast<std::uint16_t>(std::stoul(line->substr(18)));
}

std::string round_trip(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  timeval limit{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
  std::string got(text.size(), '\0');
  got.resize(asio::read(s, asio::buffer(got), ec));
  return got;
}

TEST(ForwardCommand, CarriesALocalPortToTheHostsPortUntilItsInputEnds) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  const std::string base = "http://127.0.0.1:" + std::to_string(h.host->port()) + "/";
  test::HostProcess forward({{"PELORCAST_TOKEN", h.token}, {"PELORCAST_EXIT_WITH_STDIN", "1"}},
                            {"forward", base, std::to_string(echo.port()), "0"});
  std::uint16_t local = ready_port(forward);
  ASSERT_NE(local, 0) << forward.err();
  std::string big(300000, 'f');
  EXPECT_EQ(round_trip(local, "hello"), "hello");
  EXPECT_EQ(round_trip(local, big), big);
  forward.close_stdin();
  EXPECT_EQ(forward.wait_exit(30s), 0);
}

TEST(ForwardCommand, WithoutALocalPortItListensOnTheSamePortAndOnly1WatchesItsInput) {
  for (const char* flag : {"true", "2"}) {
    // The port named is free here: the command takes it. Nothing answers
    // at the host address, so each connection is taken and closed.
    const std::uint16_t port = test::unused_port();
    test::HostProcess forward({{"PELORCAST_EXIT_WITH_STDIN", flag}}, {"forward", "http://127.0.0.1:1", std::to_string(port)});
    EXPECT_EQ(ready_port(forward), port) << flag << forward.err();
    forward.close_stdin();
    EXPECT_EQ(round_trip(port, "x"), "") << flag;
    EXPECT_TRUE(test::takes_connections(port)) << flag;
    forward.signal(SIGINT);
    EXPECT_EQ(forward.wait_exit(30s), 0) << flag;
  }
}

// A program that shuts its sending side gets the rest of the answer: a
// request the port answers only at its end, and an echo of 16 MiB; then
// an interrupt ends the command.
TEST(ForwardCommand, WhatFollowsAHalfCloseComesWhole) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  test::PortServer at_end(asio::ip::address_v4::loopback(), test::PortServer::Mode::answer_at_end);
  const std::string base = "http://127.0.0.1:" + std::to_string(h.host->port());
  test::HostProcess to_echo({{"PELORCAST_TOKEN", h.token}}, {"forward", base, std::to_string(echo.port()), "0"});
  test::HostProcess to_end({{"PELORCAST_TOKEN", h.token}}, {"forward", base, std::to_string(at_end.port()), "0"});
  const std::uint16_t echo_local = ready_port(to_echo), end_local = ready_port(to_end);
  ASSERT_NE(echo_local, 0) << to_echo.err();
  ASSERT_NE(end_local, 0) << to_end.err();

  EXPECT_EQ(test::half_close_faults(end_local, echo_local), "");
  EXPECT_TRUE(test::poll_until([&] { return echo.ended() == 1 && at_end.ended() == 1; }, 30s));
  for (test::HostProcess* forward : {&to_echo, &to_end}) {
    forward->signal(SIGINT);
    EXPECT_EQ(forward->wait_exit(30s), 0);
    EXPECT_EQ(forward->err(), "");
  }
}

// A host older than each side's end on its own: a program that shuts its
// sending side still gets that host's whole answer, carried until the
// host closes.
TEST(ForwardCommand, AnOlderHostsAnswerAfterAHalfCloseComesWhole) {
  std::string reply(3u << 19, '\0');
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = test::PortServer::flood_byte(i);
  test::FakeMachineHost older([](const std::string&) { return std::string(); });
  older.set_socket_script([reply](const std::string& line) -> std::vector<test::SocketStep> {
    if (line.find("/ws/port/4000?ends=1 ") != std::string::npos) return test::older_port_steps(reply);
    return {};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(older.port());
  test::HostProcess forward({{"PELORCAST_TOKEN", "a-token"}}, {"forward", base, "4000", "0"});
  const std::uint16_t local = ready_port(forward);
  ASSERT_NE(local, 0) << forward.err();
  const std::string got = test::LocalClient(local).send_and_shut("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply) << got.substr(0, 80);
  EXPECT_TRUE(test::poll_until([&] {
    for (const auto& line : older.socket_log())
      if (line == "/ws/port/4000?ends=1 GET / HTTP/1.0\r\n\r\n") return true;
    return false;
  }));
  forward.signal(SIGINT);
  EXPECT_EQ(forward.wait_exit(30s), 0);
  EXPECT_EQ(forward.err(), "");
}

// A token the host does not take: the connections it refused are closed,
// the command says so once and ends.
TEST(ForwardCommand, AWrongTokenIsSaidOnceAndEndsTheCommand) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  const std::string base = "http://127.0.0.1:" + std::to_string(h.host->port());
  test::HostProcess forward({{"PELORCAST_TOKEN", "wrong"}}, {"forward", base, std::to_string(echo.port()), "0"});
  std::uint16_t local = ready_port(forward);
  ASSERT_NE(local, 0) << forward.err();
  // Three at once, each refused.
  std::vector<std::unique_ptr<test::LocalClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<test::LocalClient>(local));
  for (auto& client : clients) {
    boost::system::error_code ec;
    asio::write(client->socket, asio::buffer(std::string("hello")), ec);
    EXPECT_TRUE(client->closed_by_peer());
  }
  EXPECT_EQ(forward.wait_exit(30s), 1);
  EXPECT_EQ(forward.err(),
            "ax-host forward: the host did not take the access token in PELORCAST_TOKEN: set it to that host's token.\n");
  EXPECT_EQ(echo.ended(), 0);
}

// A host that is not running: each connection is closed, the command says
// so once with the address it tried and goes on; the host started there
// carries the next connection, and its stop is said once again.
TEST(ForwardCommand, AHostThatIsNotRunningIsSaidOnceAndTriedAgainByEachConnection) {
  test::RunningHost h(test::RunningHost::Later{});
  const std::string host_port = std::to_string(test::unused_port());
  ASSERT_TRUE(h.start_host({{"PORT", host_port}})) << h.host->err();
  h.host->signal(SIGTERM);
  ASSERT_EQ(h.host->wait_exit(60s), 0);
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  const std::string base = "http://127.0.0.1:" + host_port + "/";
  test::HostProcess forward({{"PELORCAST_TOKEN", h.token}}, {"forward", base, std::to_string(echo.port()), "0"});
  const std::uint16_t local = ready_port(forward);
  ASSERT_NE(local, 0) << forward.err();
  const std::string said = "ax-host forward: the host at ws://127.0.0.1:" + host_port + "/ws/port/" +
                           std::to_string(echo.port()) +
                           " is not running or not reachable (Connection refused); connections to 127.0.0.1:" +
                           std::to_string(local) + " are closed until it answers.\n";
  const auto closed_unanswered = [&](int count) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(round_trip(local, "hello"), "") << i;
  };
  closed_unanswered(3);
  EXPECT_TRUE(test::poll_until([&] { return forward.err().size() >= said.size(); }));
  EXPECT_EQ(forward.err(), said);

  ASSERT_TRUE(h.start_host({{"PORT", host_port}})) << h.host->err();
  EXPECT_EQ(round_trip(local, "hello"), "hello");
  h.host->signal(SIGTERM);
  ASSERT_EQ(h.host->wait_exit(60s), 0);
  closed_unanswered(2);
  EXPECT_TRUE(test::poll_until([&] { return forward.err().size() >= 2 * said.size(); }));
  EXPECT_EQ(forward.err(), said + said);
  forward.signal(SIGINT);
  EXPECT_EQ(forward.wait_exit(30s), 0);
}

TEST(ForwardCommand, BadArgumentsAndAPortInUse) {
  const std::string usage =
      "usage: ax-host forward <host-url> <port> [local]   (the host's token in PELORCAST_TOKEN)\n";
  const std::vector<std::vector<std::string>> bad = {
      {"forward"},
      {"forward", "http://127.0.0.1:1"},
      {"forward", "http://127.0.0.1:1", "65536"},
      {"forward", "http://127.0.0.1:1", "-1"},
      {"forward", "http://127.0.0.1:1", "+"},
      {"forward", "http://127.0.0.1:1", "word"},
      {"forward", "http://127.0.0.1:1", "80", " 1"},
  };
  for (const auto& args : bad) {
    test::HostProcess forward({}, args);
    EXPECT_EQ(forward.wait_exit(30s), 2) << args.back();
    EXPECT_EQ(forward.err(), usage) << args.back();
  }
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  test::HostProcess forward({}, {"forward", "http://127.0.0.1:1", "+80", port});
  EXPECT_EQ(forward.wait_exit(30s), 1);
  EXPECT_TRUE(forward.err().starts_with("ax-host forward: 127.0.0.1:" + port + ": ")) << forward.err();
  EXPECT_EQ(forward.read_line(1s), std::nullopt);
}

TEST(ForwardCommand, TheSocketAddressOfAHost) {
  struct Case {
    std::string base;
    std::uint16_t port;
    std::string url;
  } cases[] = {
      {"http://example:4630/", 5173, "ws://example:4630/ws/port/5173"},
      {"https://example.net///", 22, "wss://example.net/ws/port/22"},
      {"http://127.0.0.1:4630", 0, "ws://127.0.0.1:4630/ws/port/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_socket_url(c.base, c.port), c.url);
}

}  // namespace
}  // namespace ax
