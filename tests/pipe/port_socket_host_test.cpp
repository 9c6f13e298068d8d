// A screen's socket at /ws/port/<p> of the running host, piped to local
// TCP servers on 127.0.0.1 and ::1; and the same through the bridge of
// /m/local/ws/port/<p>, the host's socket to itself; each side's end on its
// own for a screen that asks.
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/first_of.hpp"
#include "pipe/port_socket.hpp"
#include "remote_kit/socket.hpp"
#include "streams/fake_socket.hpp"
#include "support/io_threads.hpp"
#include "support/running_host.hpp"
#include "support/port_server.hpp"
#include "support/process_memory.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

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
  const test::ReservedPort nobody;
  struct Case {
    std::uint16_t port;
    std::string first;  // the first message's bytes, or the close
    std::string end;
  } cases[] = {
      {bye.port(), "bye", "closed 1000 "},
      {nobody.port(), "closed 1011 port closed", ""},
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

// A screen that asks for each side's end on its own: after its "end" the
// port's answer still comes whole (a request answered at its end, an echo
// of 16 MiB), then the close; a port that ends first says "end" and the
// screen's own end closes. A screen that does not ask hears no words and
// its "end" is text the port never sees.
TEST(PortSocket, EachSidesEndIsCarriedOnItsOwnForAScreenThatAsks) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  test::PortServer at_end(asio::ip::address_v4::loopback(), test::PortServer::Mode::answer_at_end);
  test::PortServer bye(asio::ip::address_v4::loopback(), test::PortServer::Mode::bye);
  std::string big(16u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = test::PortServer::flood_byte(i);
  auto words = [](test::ScreenSocket& s) {
    std::string said = s.next_bytes();
    if (said.starts_with("closed ") || said == "timeout") return said;
    return s.last_was_binary() ? "binary " + said : said;
  };
  for (std::string road : {"/ws/port/", "/m/local/ws/port/"}) {
    {
      test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(at_end.port()) + "?ends=1");
      EXPECT_EQ(words(s), "ends") << road;
      s.send_binary("request");
      s.send("end");
      EXPECT_EQ(words(s), "binary 7 bytes: request") << road;
      EXPECT_EQ(words(s), "closed 1000 ") << road;
    }
    {
      test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(echo.port()) + "?ends=1");
      EXPECT_EQ(words(s), "ends") << road;
      // Sent in pieces, read as it comes back, never more than 2 MiB behind.
      std::string back;
      bool binary = true;
      auto take_until = [&](std::size_t size) {
        while (binary && back.size() < size) {
          std::string part = s.next_bytes();
          binary = s.last_was_binary();
          if (binary) back += part;
        }
      };
      constexpr std::size_t kPiece = 256u << 10;
      for (std::size_t at = 0; at < big.size() && binary; at += kPiece) {
        s.send_binary(std::string_view(big).substr(at, kPiece));
        take_until(at + kPiece > (2u << 20) ? at + kPiece - (2u << 20) : 0);
      }
      s.send("end");
      take_until(big.size());
      EXPECT_EQ(back.size(), big.size()) << road;
      EXPECT_TRUE(back == big) << road;
      EXPECT_EQ(words(s), "closed 1000 ") << road;
    }
    {
      test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(bye.port()) + "?ends=1");
      EXPECT_EQ(words(s), "ends") << road;
      EXPECT_EQ(words(s), "binary bye") << road;
      EXPECT_EQ(words(s), "end") << road;
      s.send("end");
      EXPECT_EQ(words(s), "closed 1000 ") << road;
    }
    {
      test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(echo.port()));
      s.send("end");
      s.send_binary("still");
      EXPECT_EQ(words(s), "binary still") << road;
      s.close(1000);
    }
  }
  EXPECT_TRUE(test::poll_until([&] { return echo.ended() == 4 && at_end.ended() == 2; }, 30s));
}

TEST(PortSocket, TheFramesOfAMessageReachThePortWholeAndInOrder) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11 + i / 251);
  // Frames cut at odd places, an empty one among them: a piece passed on
  // before its message is whole keeps its place in the stream.
  const std::size_t cuts[] = {1, 70000, 70000, 135536, big.size()};
  for (std::string road : {"/ws/port/", "/m/local/ws/port/"}) {
    test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(echo.port()));
    // A text message in three frames is not the port's.
    s.send_frame(false, false, "te");
    s.send_frame(false, false, "x");
    s.send_frame(false, true, "t");
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      s.send_frame(true, cut == big.size(), std::string_view(big).substr(at, cut - at));
      at = cut;
    }
    s.send_frame(true, false, "ta");
    s.send_frame(true, true, "il");
    EXPECT_EQ(echoed(s, big.size() + 4), big + "tail") << road;
    s.close(1000);
  }
}

TEST(PortSocket, ACloseInsideAMessageEndsThePortsConnection) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  int ended = 0;
  for (std::string road : {"/ws/port/", "/m/local/ws/port/"}) {
    test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(echo.port()));
    s.send_binary("whole");
    EXPECT_EQ(echoed(s, 5), "whole") << road;
    // The first frame of a message whose rest never comes; the bridge
    // passes only whole messages, so only the direct road echoes it.
    s.send_frame(true, false, "first part");
    if (road == "/ws/port/") {
      EXPECT_EQ(echoed(s, 10), "first part") << road;
    }
    s.close(4000, "gone");
    EXPECT_EQ(s.close_code(), 4000) << road;
    ++ended;
    EXPECT_TRUE(test::poll_until([&] { return echo.ended() == ended; }, 30s)) << road;
  }
}

TEST(PortSocket, AFloodReachesAScreenThatReadsSlowlyWholeAndInOrder) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer flood(asio::ip::address_v4::loopback(), test::PortServer::Mode::flood);
  flood.flood_bytes = 24u << 20;
  for (std::string road : {"/ws/port/", "/m/local/ws/port/"}) {
    // A small receive buffer: the host's writes stall at once, its queue
    // fills and the port waits for room, woken as the screen reads.
    test::ScreenSocket s(h.host->port(), h.token, road + std::to_string(flood.port()), 16384);
    std::size_t got = 0;
    bool same = true;
    while (got < flood.flood_bytes && same) {
      std::string part = s.next_bytes();
      ASSERT_TRUE(s.last_was_binary()) << road << " after " << got << ": " << part.substr(0, 40);
      same = test::PortServer::is_flood(part, got);
      got += part.size();
    }
    EXPECT_TRUE(same) << road << " near byte " << got;
    EXPECT_EQ(got, flood.flood_bytes) << road;
    EXPECT_EQ(s.next_bytes(), "closed 1000 ") << road;
  }
}

// Twenty screens that stop reading a port that floods them, on each road
// to a port (its socket, the bridge to this machine's, an agent forward to
// this machine): each pipe stops reading its port once its queues hold a
// few pieces, so the host holds little for them all (TCP holds the floods
// back), and once they read again each gets every byte in order.
TEST(PortSocket, ScreensThatStopReadingAFloodHoldItBackWithAFewPiecesEach) {
  test::RunningHost h;
  ASSERT_FALSE(h.token.empty()) << h.host->err();
  test::PortServer flood(asio::ip::address_v4::loopback(), test::PortServer::Mode::flood);
  flood.flood_bytes = 16u << 20;
  // Whether what comes is the whole flood in order, then its end.
  auto whole_flood = [&flood](const std::function<std::string()>& next) {
    std::size_t got = 0;
    for (;;) {
      std::string part = next();
      if (part.empty()) return got == flood.flood_bytes;
      if (!test::PortServer::is_flood(part, got)) return false;
      got += part.size();
    }
  };
  // A screen on a socket at `path` that reads nothing until it is called.
  auto on_socket = [&](const std::string& path) -> std::function<bool()> {
    auto s = std::make_shared<test::ScreenSocket>(h.host->port(), h.token, path, 16384);
    return [s, whole_flood] {
      std::string end;
      bool whole = whole_flood([&] {
        std::string part = s->next_bytes();
        if (s->last_was_binary() && !part.starts_with("closed ") && part != "timeout") return part;
        end = part;
        return std::string();
      });
      return whole && end == "closed 1000 ";
    };
  };
  auto forwarded = h.call_json("POST", "/api/agent/forwards", Json{{"machine", "local"}, {"port", flood.port()}, {"local", 0}});
  ASSERT_EQ(forwarded.status, 200) << forwarded.body;
  const std::uint16_t local = forwarded.body["forward"]["local"].get<std::uint16_t>();
  // A program connected to the forward that reads nothing until called.
  auto on_forward = [&]() -> std::function<bool()> {
    auto c = std::make_shared<test::LocalClient>(local, 16384);
    return [c, &flood] { return c->reads_flood(flood.flood_bytes); };
  };
  struct Road {
    std::string name;
    std::function<std::function<bool()>()> open;
  };
  const std::string port = std::to_string(flood.port());
  const Road roads[] = {
      {"/ws/port", [&] { return on_socket("/ws/port/" + port); }},
      {"/m/local/ws/port", [&] { return on_socket("/m/local/ws/port/" + port); }},
      {"an agent forward", on_forward},
  };
  constexpr int kScreens = 20;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::size_t before = test::memory_mib(h.host->pid(), "VmRSS");
    test::reset_memory_peak(h.host->pid());
    const std::size_t flooded_before = flood.flooded();
    std::vector<std::function<bool()>> readers;
    for (int i = 0; i < kScreens; ++i) readers.push_back(road.open());
    // The floods stop: for a second nothing more goes into their sockets.
    std::size_t last = 0;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::poll_until([&] {
      const std::size_t now = flood.flooded();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
      return now > flooded_before && std::chrono::steady_clock::now() - since > 1s;
    }));
    const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
    EXPECT_LT(peak, before + 100) << before << " MiB before; the floods handed over "
                                  << ((last - flooded_before) >> 20) << " MiB";
    std::vector<std::thread> reading;
    std::atomic<int> whole{0};
    for (auto& read : readers) reading.emplace_back([&read, &whole] { whole += read() ? 1 : 0; });
    for (auto& t : reading) t.join();
    EXPECT_EQ(whole, kScreens);
  }
}

// The host's end of a port pipe toward a screen that takes nothing: the
// port's bytes stop being read once the socket holds its room.
TEST(PortSocket, AScreenThatTakesNothingHoldsThePortBack) {
  test::IoThreads io;
  test::PortServer flood(asio::ip::address_v4::loopback(), test::PortServer::Mode::flood);
  auto socket = std::make_shared<test::FakeSocket>(io.executor());
  socket->count_output();
  // On a strand of its own, as on a connection's thread.
  auto served = io.start(on_own_strand(serve_port_socket(socket, flood.port(), false)));
  ASSERT_TRUE(test::poll_until([&] { return socket->queued_bytes() > remote_kit::kPipeRoomBytes; }, 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(socket->queued_bytes(), remote_kit::kPipeRoomBytes + (64u << 10));
  // Once the screen takes, everything comes in order, then the close.
  std::size_t got = 0;
  bool same = true;
  while (got < flood.flood_bytes && same) {
    std::string part = io.run(socket->next_text());
    ASSERT_FALSE(part.empty()) << "after " << got;
    same = test::PortServer::is_flood(part, got);
    got += part.size();
  }
  EXPECT_TRUE(same) << "near byte " << got;
  EXPECT_EQ(io.run(socket->next_text()), "close 1000");
  socket->screen_closes();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace ax
