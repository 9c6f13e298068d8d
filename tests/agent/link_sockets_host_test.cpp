// Screens of B on sockets of A, carried over B's link to A as pipes
// (B's /m/<A's machine>/ws/...): what A sends arrives, A's closes and the
// link's end reach the screens with their codes and reasons, and a flood
// either way is held back by the side that stops reading.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "agent/two_hosts.hpp"
#include "support/port_server.hpp"
#include "support/process_memory.hpp"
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

// Whether the host lists the machine as reached through `host_id`.
bool knows_through(test::VqHost& h, const std::string& machine, const std::string& host_id) {
  const Json machines = h.call("GET", "/api/vq/machines").body["machines"];
  for (const Json& m : machines)
    if (m["id"] == machine) return m["hostId"] == host_id;
  return false;
}

// A paired with B, and B knowing A's machine through A's relay host: the
// road to A's sockets on B ("/m/<A's machine>").
void pair_for_road(test::TwoHosts& t, std::string& road) {
  const std::string machine = "dev-" + t.device(t.a)["id"].get<std::string>();
  // A's own record with its relay host id reaches B by sync once paired.
  ASSERT_TRUE(test::poll_until([&] { return knows_through(t.a, machine, t.a_id); }));
  ASSERT_NO_FATAL_FAILURE(t.pair());
  ASSERT_TRUE(test::poll_until([&] { return knows_through(t.b, machine, t.a_id); })) << t.b.host->err();
  road = "/m/" + machine;
}

TEST(LinkSocketsHost, TheOtherComputersSocketsEndAsItOrTheLinkSays) {
  test::TwoHosts t;
  std::string road;
  ASSERT_NO_FATAL_FAILURE(pair_for_road(t, road));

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

// A relay that, on each socket B opens to pair with another computer,
// declares a binary frame of 16 MiB and sends only part of it: B holds
// about the bytes that came on each, not what the frames' heads declare.
// The room a reader reserves is counted in B's private data whether or
// not it was written (so are the stacks of threads B starts meanwhile);
// what came is counted in its resident memory of its own (not of files).
TEST(LinkSocketsHost, FramesDeclaredLargeHoldOnlyTheBytesThatCame) {
  test::TwoHosts t;
  constexpr std::size_t kSockets = 32;
  constexpr std::size_t kCameKib = 512;
  const pid_t b = t.b.host->pid();
  t.relay.set_upgrade(Json{{"trickle", {{"declare", 16u << 20}, {"size", kCameKib << 10}}}});
  const std::size_t data_before = test::memory_mib(b, "VmData");
  const std::size_t resident_before = test::memory_mib(b, "RssAnon");
  const std::size_t threads_before = test::process_status_number(b, "Threads");
  std::vector<std::string> computers;
  for (std::size_t i = 1; i <= kSockets; ++i) {
    computers.push_back(t.relay.clone_host(t.a_id));
    ASSERT_EQ(t.b.call("POST", "/api/agent/hosts/" + computers.back() + "/pair", "{}").status, 200);
    ASSERT_TRUE(test::poll_until([&] { return t.relay.events_of("client-trickled").size() == i; }));
  }
  // B read what came: its resident memory grew by most of it.
  const std::size_t came_mib = kSockets * kCameKib / 1024;
  std::size_t resident = 0;
  ASSERT_TRUE(test::poll_until([&] { return (resident = test::memory_mib(b, "RssAnon")) >= resident_before + came_mib * 3 / 4; }))
      << resident_before << " MiB before, " << resident << " MiB now";
  const std::size_t data = test::memory_mib(b, "VmData");
  const std::size_t threads = test::process_status_number(b, "Threads");
  const std::size_t stacks = (threads > threads_before ? threads - threads_before : 0) * test::thread_stack_mib(b);
  EXPECT_LT(data, data_before + stacks + kSockets * 4)
      << data_before << " MiB before, " << data << " MiB with the frames, " << stacks << " MiB of new threads' stacks";
  // The pairings still wait on their sockets, and B answers meanwhile.
  for (const std::string& id : computers)
    EXPECT_EQ(t.b.call("GET", "/api/agent/hosts/" + id + "/pair").body.value("status", ""), "connecting") << id;
  EXPECT_EQ(t.b.call("GET", "/api/host").status, 200);
  // Cancelled, each socket is closed with its frame unfinished.
  for (const std::string& id : computers)
    EXPECT_EQ(t.b.call("POST", "/api/agent/hosts/" + id + "/pair/cancel", "{}").status, 200);
  EXPECT_TRUE(test::poll_until([&] { return t.relay.events_of("client-close").size() == kSockets; }));
}

// Waits until `count` has grown and then stayed for a second; its last value.
std::size_t once_still(const std::function<std::size_t()>& count) {
  std::size_t last = 0;
  auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::poll_until([&] {
    const std::size_t now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
    return now > 0 && std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
  }));
  return last;
}

// Both hosts' resident memory now, their peaks reset; `grew_little` then
// says how far each peak went past it, when that is 100 MiB or more.
struct BothPeaks {
  pid_t hosts[2];
  std::size_t before[2];
  explicit BothPeaks(test::TwoHosts& t) : hosts{t.a.host->pid(), t.b.host->pid()} {
    for (int i = 0; i < 2; ++i) {
      before[i] = test::memory_mib(hosts[i], "VmRSS");
      test::reset_memory_peak(hosts[i]);
    }
  }
  void expect_grew_little(std::size_t handed_over) const {
    for (int i = 0; i < 2; ++i) {
      const std::size_t peak = test::memory_mib(hosts[i], "VmHWM");
      EXPECT_LT(peak, before[i] + 100) << (i == 0 ? "A: " : "B: ") << before[i]
                                       << " MiB before; the floods handed over " << (handed_over >> 20) << " MiB";
    }
  }
};

// The other streams of the channel go on: a port of A that echoes answers
// at once.
void expect_another_stream_flows(test::TwoHosts& t, const std::string& road) {
  test::PortServer echo(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  test::ScreenSocket s(t.b.host->port(), t.b.token, road + "/ws/port/" + std::to_string(echo.port()));
  s.send_binary("still flowing");
  EXPECT_EQ(s.next_bytes(), "still flowing");
}

constexpr int kScreens = 20;

// Twenty screens of B that stop reading a port of A, the paired computer,
// that floods them: A sends each pipe no more than its window beyond what
// B's screen took, so neither host holds the floods (TCP holds them back
// on A), another stream on the same link still flows, and once the
// screens read again each gets every byte in order.
TEST(LinkSocketsHost, ScreensThatStopReadingAFloodOfThePairedComputerHoldItBack) {
  test::TwoHosts t;
  std::string road;
  ASSERT_NO_FATAL_FAILURE(pair_for_road(t, road));
  test::PortServer flood(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::flood);
  flood.flood_bytes = 16u << 20;
  const BothPeaks peaks(t);
  std::vector<std::unique_ptr<test::ScreenSocket>> screens;
  for (int i = 0; i < kScreens; ++i)
    screens.push_back(std::make_unique<test::ScreenSocket>(
        t.b.host->port(), t.b.token, road + "/ws/port/" + std::to_string(flood.port()), 16384));
  // The floods stop: for a second nothing more goes into their sockets.
  peaks.expect_grew_little(once_still([&] { return flood.flooded(); }));
  expect_another_stream_flows(t, road);
  // Each screen, reading again, gets the whole flood in order, then the close.
  std::atomic<int> whole{0};
  std::vector<std::thread> reading;
  for (auto& screen : screens) {
    reading.emplace_back([&screen, &flood, &whole] {
      std::size_t got = 0;
      for (;;) {
        std::string part = screen->next_bytes();
        if (!screen->last_was_binary() || part.starts_with("closed ") || part == "timeout") {
          whole += got == flood.flood_bytes && part == "closed 1000 " ? 1 : 0;
          return;
        }
        if (!test::PortServer::is_flood(part, got)) return;
        got += part.size();
      }
    });
  }
  for (auto& r : reading) r.join();
  EXPECT_EQ(whole, kScreens);
}

// Twenty screens of B that flood a port of A that does not read: B sends
// each pipe no more than the window A gives beyond what A's port took, so
// neither host holds the floods (TCP holds the screens back on B), another
// stream on the same link still flows, and once the port reads it gets
// every byte of each flood in order.
TEST(LinkSocketsHost, AFloodOfScreensIntoAPortOfThePairedComputerThatStopsReadingIsHeldBack) {
  test::TwoHosts t;
  std::string road;
  ASSERT_NO_FATAL_FAILURE(pair_for_road(t, road));
  test::PortServer port(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::read_later);
  port.flood_bytes = 16u << 20;
  const BothPeaks peaks(t);
  std::atomic<std::size_t> handed{0};
  std::vector<std::thread> flooding;
  for (int i = 0; i < kScreens; ++i) {
    flooding.emplace_back([&] {
      test::ScreenSocket screen(t.b.host->port(), t.b.token, road + "/ws/port/" + std::to_string(port.port()));
      std::string piece(64u << 10, '\0');
      for (std::size_t at = 0; at < port.flood_bytes; at += piece.size()) {
        for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = test::PortServer::flood_byte(at + k);
        screen.send_binary(piece);
        handed += piece.size();
      }
      screen.close(1000);
    });
  }
  // The floods stop: for a second nothing more goes into the screens' sockets.
  peaks.expect_grew_little(once_still([&] { return handed.load(); }));
  expect_another_stream_flows(t, road);
  port.start_reading();
  for (auto& f : flooding) f.join();
  EXPECT_TRUE(test::poll_until([&] { return port.ended() == kScreens; }));
  EXPECT_EQ(port.whole(), kScreens);
}

}  // namespace
}  // namespace ax
