// Screens of B on sockets of A, carried over B's link to A as pipes
// (B's /m/<A's machine>/ws/...): what A sends arrives, A's closes and the
// link's end reach the screens with their codes and reasons.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "agent/two_hosts.hpp"
#include "support/port_server.hpp"
#include "support/screen_socket.hpp"

namespace ax {
namespace {

// The close a screen gets, past what comes before it.
std::string close_of(test::ScreenSocket& screen) {
  for (int i = 0; i < 20; ++i) {
    std::string m = screen.next_bytes();
    if (m.starts_with("closed") || m == "timeout") return m;
  }
  return "no close";
}

TEST(LinkSocketsHost, TheOtherComputersSocketsEndAsItOrTheLinkSays) {
  test::TwoHosts t;
  const std::string machine = "dev-" + t.device(t.a)["id"].get<std::string>();
  auto knows = [&](test::VqHost& h) {
    const Json machines = h.call("GET", "/api/vq/machines").body["machines"];
    for (const Json& m : machines)
      if (m["id"] == machine) return m["hostId"] == t.a_id;
    return false;
  };
  // A's own record with its relay host id reaches B by sync once paired.
  ASSERT_TRUE(test::poll_until([&] { return knows(t.a); }));
  ASSERT_NO_FATAL_FAILURE(t.pair());
  ASSERT_TRUE(test::poll_until([&] { return knows(t.b); })) << t.b.host->err();
  const std::string road = "/m/" + machine;

  // A's session stream: its first event arrives.
  {
    test::ScreenSocket screen(t.b.host->port(), t.b.token, road + "/ws/sessions/0b5e7a9c-0000-4000-8000-0000000000aa");
    Json first = screen.next();
    EXPECT_EQ(first.value("t", ""), "history") << dump_compact(first);
  }
  // A closes a socket to a port nothing listens on: its code and reason.
  {
    test::ScreenSocket screen(t.b.host->port(), t.b.token, road + "/ws/port/1");
    EXPECT_EQ(close_of(screen), "closed 1011 port closed");
  }

  // Three sockets open when A goes offline: each ends 1012 with the
  // link's reason.
  test::PortServer echo(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  std::vector<std::unique_ptr<test::ScreenSocket>> screens;
  for (int i = 0; i < 3; ++i) {
    screens.push_back(std::make_unique<test::ScreenSocket>(t.b.host->port(), t.b.token,
                                                           road + "/ws/port/" + std::to_string(echo.port())));
    const std::string bytes = "pipe " + std::to_string(i);
    screens.back()->send_binary(bytes);
    std::string got;
    while (got.size() < bytes.size()) {
      std::string more = screens.back()->next_bytes();
      ASSERT_TRUE(screens.back()->last_was_binary()) << more;
      got += more;
    }
    ASSERT_EQ(got, bytes);
  }
  ASSERT_EQ(t.a.call("PUT", "/api/relay", R"({"enabled":false})").status, 200);
  for (auto& screen : screens) EXPECT_EQ(close_of(*screen), "closed 1012 The computer went offline.");

  // B forgets A: a socket to it is refused with the link's sentence.
  ASSERT_EQ(t.b.call("DELETE", "/api/agent/hosts/" + t.a_id).status, 200);
  test::ScreenSocket refused(t.b.host->port(), t.b.token, road + "/ws/port/" + std::to_string(echo.port()));
  EXPECT_EQ(close_of(refused), "closed 1011 Pair this screen with that computer first.");
}

}  // namespace
}  // namespace ax
