// Port forwards carried to /ws/port/<p> of a second, running host: an
// agent forward through a connector, and the command line's forward with
// the host's access token.
#include "pipe/port_forward.hpp"

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "support/running_host.hpp"
#include "support/host_connector.hpp"
#include "support/io_threads.hpp"
#include "support/port_server.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::LocalClient;

// Gives each test a second host, an echo port for that host to reach and a connector made with its
// port and token. A local client connects to the forward's listening port; the bytes travel over a
// socket to the host, which connects to the port on its side, and answers come back the same way.
// The agent tests go through the connector, while the command line's tests build the socket URL
// themselves. Members are destroyed in reverse order, so the connector and the threads go before
// the port and the host they talk to.
struct ForwardRig {
  test::RunningHost second;
  test::PortServer echo{asio::ip::address_v4::loopback(), test::PortServer::Mode::echo};
  test::IoThreads io;
  std::shared_ptr<test::HostConnector> connector;

  ForwardRig() {
    EXPECT_FALSE(second.token.empty()) << second.host->err();
    connector = std::make_shared<test::HostConnector>(second.host->port(), second.token);
  }
};

TEST(PortForward, CountsTheConnectionsItCarriesNow) {
  ForwardRig rig;
  // Local port 0 lets the system pick a free one, which local() then reports.
  auto started = start_port_forward(rig.io.executor(), ForwardTarget{"second", std::nullopt}, rig.echo.port(), 0,
                                    rig.connector);
  ASSERT_TRUE(started) << started.error();
  auto forward = *started;
  ASSERT_NE(forward->local(), 0);
  EXPECT_EQ(forward->connections(), 0u);
  {
    // The block's end destroys the clients and so closes their connections; the count must then
    // fall back to 0.
    std::vector<std::unique_ptr<LocalClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<LocalClient>(forward->local()));
      std::string text = "connection " + std::to_string(i);
      EXPECT_EQ(clients.back()->round_trip(text), text);
    }
    EXPECT_TRUE(test::poll_until([&] { return forward->connections() == 3; }, 30s)) << forward->connections();
    // Each carries its own bytes, the others open beside it.
    std::string big(200000, 'q');
    EXPECT_EQ(clients[1]->round_trip(big), big);
  }
  EXPECT_TRUE(test::poll_until([&] { return forward->connections() == 0; }, 30s)) << forward->connections();
  Json json = forward_json(*forward);
  // The count is 0 here because the poll above waited for it; machine is null as the target names
  // none.
  EXPECT_EQ(json.dump(), Json({{"host", "second"},
                               {"machine", nullptr},
                               {"port", rig.echo.port()},
                               {"local", forward->local()},
                               {"connections", 0},
                               {"since", forward->since()}})
                             .dump());
  EXPECT_GT(forward->since(), 1700000000000);
  forward->stop();
}

TEST(PortForward, AFailedAcceptEndsTheListenerWhileOpenConnectionsGoOn) {
  ForwardRig rig;
  auto listener = bind_forward_listener(rig.io.executor(), 0);
  ASSERT_TRUE(listener) << listener.error();
  // Taken now, since the listener is moved into the coroutine below and the test still needs its
  // descriptor to shut it.
  const int fd = listener->native_handle();
  const std::uint16_t local = listener->local_endpoint().port();
  auto forward = std::make_shared<PortForward>(ForwardTarget{"second", "ssh-box"}, rig.echo.port(), local, 1,
                                               rig.connector);
  auto done = rig.io.start(run_forward_listener(std::move(*listener), forward));
  LocalClient open(local);
  EXPECT_EQ(open.round_trip("before"), "before");
  // The listening socket shut: the next accept fails.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  // The future becomes ready when the listener's coroutine returns, which must not wait for the
  // connection still open.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(open.round_trip("after"), "after");
  EXPECT_EQ(forward->connections(), 1u);
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket late(io);
  // Passing ec keeps the failure from being thrown: here a failed connect is the expected result.
  late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), local), ec);
  EXPECT_TRUE(ec) << "a connection after the listener ended";
  EXPECT_EQ(forward_json(*forward)["machine"], "ssh-box");
}

TEST(PortForward, AConnectionWhosePortHasNobodyIsClosed) {
  ForwardRig rig;
  const test::ReservedPort nobody;
  auto started =
      start_port_forward(rig.io.executor(), ForwardTarget{"second", std::nullopt}, nobody.port(), 0, rig.connector);
  ASSERT_TRUE(started) << started.error();
  LocalClient client((*started)->local());
  // The local side accepts although the far port has no listener, so the client sees a close and
  // not a refused connection. The count of one opened socket below means there was no second try.
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(test::poll_until([&] { return (*started)->connections() == 0; }, 30s));
  EXPECT_EQ(rig.connector->opened(), 1);
}

TEST(CliForward, CarriesBytesToTheRunningHostsPortWithItsToken) {
  ForwardRig rig;
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(rig.second.host->port()) + "/ws/port/" + std::to_string(rig.echo.port());
  struct Case {
    std::string token;
    bool carried;
  } cases[] = {{rig.second.token, true}, {"not-the-token", false}};
  for (const auto& c : cases) {
    auto listener = bind_forward_listener(rig.io.executor(), 0);
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t local = listener->local_endpoint().port();
    auto ended = rig.io.start(run_cli_forward_listener(std::move(*listener), url, c.token));
    // Two rounds with the good token show that the listener goes on after a connection ends; the
    // refused token ends it after one.
    for (int i = 0; i < (c.carried ? 2 : 1); ++i) {
      LocalClient client(local);
      if (c.carried) {
        // Length and letter differ by round (100000 of a, then 100001 of b), so bytes left from
        // the first would show in the second.
        std::string text(100000 + i, static_cast<char>('a' + i));
        EXPECT_EQ(client.round_trip(text), text);
      } else {
        asio::write(client.socket, asio::buffer(std::string("x")));
        EXPECT_TRUE(client.closed_by_peer());
      }
    }
    // A token the host refuses ends the listener: it says why.
    if (!c.carried) {
      ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(ended.get(), CliForwardEnd::token_refused);
      EXPECT_FALSE(test::takes_connections(local));
    }
  }
}

// The command line's forward to ports that end their side, flood, or
// outlive the local connection.
TEST(CliForward, EachEndReachesTheOtherAndAFloodComesWhole) {
  ForwardRig rig;
  test::PortServer bye(asio::ip::address_v4::loopback(), test::PortServer::Mode::bye);
  test::PortServer flood(asio::ip::address_v4::loopback(), test::PortServer::Mode::flood);
  flood.flood_bytes = 24u << 20;
  // Each call starts a listener of its own and returns its local port. The check is EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  auto forward_to = [&](std::uint16_t port) {
    auto listener = bind_forward_listener(rig.io.executor(), 0);
    EXPECT_TRUE(listener) << listener.error();
    const std::uint16_t local = listener->local_endpoint().port();
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(rig.second.host->port()) + "/ws/port/" + std::to_string(port);
    rig.io.start(run_cli_forward_listener(std::move(*listener), url, rig.second.token));
    return local;
  };
  {
    // The port's end: its last bytes, then the end of the stream.
    LocalClient client(forward_to(bye.port()));
    std::string got(3, '\0');
    asio::read(client.socket, asio::buffer(got));
    EXPECT_EQ(got, "bye");
    EXPECT_TRUE(client.closed_by_peer());
  }
  {
    // The local connection's end reaches the port.
    LocalClient client(forward_to(rig.echo.port()));
    EXPECT_EQ(client.round_trip("before the end"), "before the end");
    // Shuts the sending side alone, so the client can still read and see the port's own end come
    // back.
    client.socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(client.closed_by_peer());
    // This is the first connection to the echo port in the test, hence 1.
    EXPECT_TRUE(test::poll_until([&] { return rig.echo.ended() == 1; }, 30s)) << rig.echo.ended();
  }
  {
    // A flood larger than every hop's room comes whole and in order, and
    // then the port's end.
    LocalClient client(forward_to(flood.port()));
    std::string part(16384, '\0');
    std::size_t got = 0;
    bool same = true;
    // read_some returns whatever has arrived, so got serves as the offset at which each piece is
    // checked; a mismatch ends the loop and got tells where.
    while (got < flood.flood_bytes && same) {
      boost::system::error_code ec;
      std::size_t n = client.socket.read_some(asio::buffer(part), ec);
      ASSERT_FALSE(ec) << "after " << got << ": " << ec.message();
      same = test::PortServer::is_flood(std::string_view(part).substr(0, n), got);
      got += n;
    }
    EXPECT_TRUE(same) << "near byte " << got;
    EXPECT_EQ(got, flood.flood_bytes);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

}  // namespace
}  // namespace ax
