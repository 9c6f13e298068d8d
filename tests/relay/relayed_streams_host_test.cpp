// A paired screen's WebSockets through the built host: channel streams
// opened on the host's own sockets, refused where screens may not go, and
// ended with the stream or the channel.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "relay/relayed_host.hpp"
#include "support/port_server.hpp"
#include "support/process_memory.hpp"
#include "support/screen_socket.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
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

// A screen that gave its stream a window and then floods a port that does
// not read with 128 MiB, never minding the window it was given: once it
// is a window past that window, the stream is closed 1008 with why, to the
// screen and to the port, and the host holds none of what came after it;
// another stream of the same channel goes on.
TEST(RelayedStreamsHost, AScreenThatSendsPastItsWindowHasItsStreamClosed) {
  RelayedHost r;
  test::PortServer port(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::read_later);
  EchoServer echo;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-flood");
  const pid_t host = r.h.host->pid();
  Json open = open_message(9, "/ws/port/" + std::to_string(port.port()));
  open["w"] = 1u << 20;
  screen.send(open);
  auto got = wait_stream(screen, 9, 1);
  ASSERT_EQ(got.size(), 1u) << dump_compact(screen.events());
  ASSERT_EQ(got[0], (Json{{"t", "opened"}, {"sid", 9}, {"w", 1u << 20}}));
  const std::size_t before = test::memory_mib(host, "VmRSS");
  test::reset_memory_peak(host);
  constexpr std::size_t kPiece = 196608, kPieces = 683;  // 128 MiB
  screen.send_binary_pieces(9, kPiece, kPieces);
  const Json closed{{"t", "close"},
                    {"sid", 9},
                    {"code", 1008},
                    {"reason", "More came than the stream's window lets through, so the stream was closed."}};
  // What the screen heard of the stream after "opened": the local side's
  // "more" while it took, then the close.
  Json close;
  EXPECT_TRUE(test::poll_until(
      [&] {
        for (const Json& m : screen.stream_messages(9))
          if (m["t"] == "close") close = m;
        return !close.is_null();
      },
      30s))
      << dump_compact(screen.stream_messages(9)).substr(0, 300);
  EXPECT_EQ(close, closed);
  for (const Json& m : screen.stream_messages(9)) EXPECT_TRUE(m["t"] == "opened" || m["t"] == "more" || m == closed) << m;
  // Every piece has come to the host: the last one's reply is answered after it.
  EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  const std::size_t peak = test::memory_mib(host, "VmHWM");
  EXPECT_LT(peak, before + 48) << before << " MiB before the " << (kPiece * kPieces >> 20) << " MiB flood";
  // The port's connection ends once it reads what the host let through.
  port.start_reading();
  EXPECT_TRUE(test::poll_until([&] { return port.ended() == 1; }));

  screen.send(open_message(10, "/ws/port/" + std::to_string(echo.port())));
  ASSERT_EQ(wait_stream(screen, 10, 1).size(), 1u);
  screen.send_binary(10, "still flowing");
  EXPECT_TRUE(test::poll_until([&] {
    std::string all;
    for (const auto& b : screen.binaries(10)) all += b;
    return all == "still flowing";
  })) << dump_compact(screen.stream_messages(10));
}

// The channel log's entries of channels still open.
std::size_t open_channel_entries(RelayedHost& r) {
  std::size_t open = 0;
  const Json log = r.h.call("GET", "/api/relay/log?limit=1000").body;
  for (const Json& e : log["entries"])
    if (e.value("kind", "") == "channel" && e.value("disconnectedAt", Json(nullptr)).is_null()) ++open;
  return open;
}

// A relay that gives each new connection of the screen the number of a
// live one, telling the computer only the new "open": the channel that
// held the number is closed first, its stream ended and its log entry
// closed, so a thousand openings of one number with a stream each leave
// the host holding one channel, and the last one works.
TEST(RelayedStreamsHost, AChannelOpenedAgainUnderALiveNumberEndsTheOlderOne) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-reused");
  r.relay.reuse_connection_numbers(true);
  const pid_t host = r.h.host->pid();
  const Json then{{"messages", Json::array({open_message(1, "/ws/vq/events")})}, {"until", "opened"}};
  auto open_channels = [&](int count) {
    for (int done = 0; done < count; done += 100) {
      Json opened =
          screen.open_more_channels(r.relay.url(), r.host_id, "phone-reused", std::min(100, count - done), then);
      ASSERT_EQ(opened["refused"], Json::array()) << dump_compact(opened);
    }
  };
  open_channels(20);
  const std::size_t idle_mib = test::memory_mib(host, "VmRSS");
  const std::size_t idle_descriptors = test::open_descriptors(host);
  open_channels(1000);

  const Json channels = screen.more_channels();
  for (const Json& c : channels) {
    ASSERT_FALSE(c["streams"].empty()) << dump_compact(c);
    EXPECT_EQ(c["streams"][0], (Json{{"t", "opened"}, {"sid", 1}}));
  }
  std::size_t descriptors = 0, mib = 0;
  EXPECT_TRUE(test::poll_until([&] { return (descriptors = test::open_descriptors(host)) < idle_descriptors + 20; }))
      << idle_descriptors << " descriptors after the first channels, " << descriptors << " after a thousand more";
  EXPECT_TRUE(test::poll_until([&] { return (mib = test::memory_mib(host, "VmRSS")) < idle_mib + 40; }))
      << idle_mib << " MiB after the first channels, " << mib << " after a thousand more";
  EXPECT_LE(open_channel_entries(r), 1u);

  // Only the last socket is still open: its channel answers, its stream
  // goes on.
  screen.send_all_on_more(Json::array({Json{{"t", "req"}, {"id", "last"}, {"m", "GET"}, {"p", "/api/host"}}}));
  Json last;
  ASSERT_TRUE(test::poll_until([&] {
    last = screen.more_channels().back();
    return !last["answers"].empty();
  })) << dump_compact(last);
  EXPECT_TRUE(last["closed"].is_null());
  EXPECT_EQ(last["answers"][0]["s"], 200) << dump_compact(last["answers"][0]);
  for (const Json& m : last["streams"]) EXPECT_NE(m["t"], "close") << dump_compact(m);
}

constexpr std::string_view kTooManyStreams = "This screen has too many streams open on this computer.";
constexpr std::string_view kNoRoom = "This computer has no room for another stream now: try again in a moment.";
constexpr std::size_t kStreamsPerScreen = 32;  // as the README gives it

// The first stream message of each sid the screen heard of.
std::map<std::uint32_t, Json> first_stream_messages(const FakeScreen& screen) {
  std::map<std::uint32_t, Json> out;
  for (const Json& m : screen.channel_messages())
    if (m.contains("sid") && m["sid"].is_number_unsigned()) out.emplace(m["sid"].get<std::uint32_t>(), m);
  return out;
}

// Paired screens that open streams past what this computer gives them,
// under a small descriptor limit: each screen keeps only its own share,
// all of them together only what leaves this computer's own screens their
// descriptors. The streams past it are refused with why, a stream another
// screen opened before goes on, and the host answers its own screens.
TEST(RelayedStreamsHost, ScreensOpenOnlyTheirShareOfStreamsAndThisComputersScreensAreAnswered) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  struct Row {
    const char* name;
    int descriptors;  // the host's limit, soft and hard
    int greedy;       // screens that open streams past it
    std::size_t opens;  // each
    std::string_view refused_with;
    bool room_left;  // for the other screen's next stream
  };
  const Row rows[] = {
      {"one screen past its own bound", 1024, 1, 1200, kTooManyStreams, true},
      {"screens past what this computer gives them all", 256, 3, 32, kNoRoom, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string limit = std::to_string(row.descriptors);
    RelayedHost r({}, {}, test::HostLauncher{{"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"}});
    FakeScreen other;
    r.pair_and_key(other, "tablet-other");
    other.send(open_message(1, "/ws/vq/events"));
    ASSERT_TRUE(test::poll_until([&] { return first_stream_messages(other).contains(1); }));
    ASSERT_EQ(first_stream_messages(other)[1], (Json{{"t", "opened"}, {"sid", 1}}));

    std::vector<std::unique_ptr<FakeScreen>> greedy;
    for (int g = 0; g < row.greedy; ++g) {
      greedy.push_back(std::make_unique<FakeScreen>());
      r.pair_and_key(*greedy.back(), "phone-greedy-" + std::to_string(g));
      Json opens = Json::array();
      for (std::size_t sid = 1; sid <= row.opens; ++sid) opens.push_back(open_message(sid, "/ws/vq/events"));
      greedy.back()->send_all(opens);
      std::map<std::uint32_t, Json> got;
      ASSERT_TRUE(test::poll_until([&] { return (got = first_stream_messages(*greedy.back())).size() >= row.opens; },
                                   120s))
          << got.size() << " of " << row.opens << " streams heard of";
      std::size_t opened = 0;
      for (const auto& [sid, m] : got) {
        if (m["t"] == "opened") {
          ++opened;
          continue;
        }
        EXPECT_EQ(m.value("code", 0), 1013) << dump_compact(m);
        const std::string reason = m.value("reason", "");
        EXPECT_TRUE(reason == kTooManyStreams || reason == kNoRoom) << dump_compact(m);
      }
      EXPECT_LE(opened, kStreamsPerScreen);
    }
    bool refused_so = false;
    for (const auto& screen : greedy) {
      for (const auto& [sid, m] : first_stream_messages(*screen))
        refused_so = refused_so || m.value("reason", "") == row.refused_with;
    }
    EXPECT_TRUE(refused_so) << "no stream refused with \"" << row.refused_with << "\"";

    // This computer's own screens are answered.
    auto host = test::http_request(r.h.host->port(), "GET", "/api/host", {},
                                   "Authorization: Bearer " + r.h.token + "\r\n", 5s);
    EXPECT_TRUE(host && host->status == 200) << (host ? host->body : "no answer within 5 s");
    EXPECT_NO_THROW(test::ScreenSocket(r.h.host->port(), r.h.token, "/ws/vq/events"));

    // The other screen's stream goes on; its next one opens while there
    // is room for it, and is told why not when there is none.
    other.send(open_message(2, "/ws/vq/events"));
    ASSERT_TRUE(test::poll_until([&] { return first_stream_messages(other).contains(2); }));
    const Json next = first_stream_messages(other)[2];
    if (row.room_left) {
      EXPECT_EQ(next, (Json{{"t", "opened"}, {"sid", 2}}));
    } else {
      EXPECT_EQ(next, (Json{{"t", "close"}, {"sid", 2}, {"code", 1013}, {"reason", kNoRoom}}));
    }
    for (const Json& m : other.stream_messages(1)) EXPECT_NE(m["t"], "close") << dump_compact(m);
  }
}

}  // namespace
}  // namespace ax
