// The bridge between two socket pairs: its rules on queues in memory, then
// over real sockets (a screen's socket at the front door bridged to a
// socket this process opens to a scripted far side).
#include "pipe/socket_pipes.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/served.hpp"
#include "support/fake_machine_host.hpp"
#include "support/io_threads.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using remote_kit::OpenedSocket;
using remote_kit::SocketMessage;
using remote_kit::SocketQueue;
using remote_kit::SocketReceiver;
using remote_kit::SocketSender;

// One side of a bridge in memory: what the bridge gets from the side's
// socket (`in`), and what it sends toward the socket (`out`).
struct MemorySide {
  explicit MemorySide(boost::asio::any_io_executor ex)
      : in(std::make_shared<SocketQueue>(ex)), out(std::make_shared<SocketQueue>(ex)) {}
  std::shared_ptr<SocketQueue> in, out;
  SocketSender feed{in};     // the socket's messages, as its reader would queue them
  SocketReceiver sent{out};  // what its writer would send
  OpenedSocket pair() { return OpenedSocket{SocketSender(out), SocketReceiver(in)}; }
};

// "text:x", "binary:x", "close <code> <reason>" ("none" without a code), "end".
std::string describe(const std::optional<SocketMessage>& m) {
  if (!m) return "end";
  if (m->is_close()) return "close " + (m->code ? std::to_string(*m->code) : std::string("none")) + " " + m->data;
  return (m->is_text() ? "text:" : "binary:") + m->data;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Bridge, PassesMessagesAndClosesByTheRules) {
  test::IoThreads io;
  const std::string euro = "\xe2\x82\xac";        // three bytes
  const std::string clef = "\xf0\x9d\x84\x9e";    // four bytes
  struct Case {
    std::string what;
    std::optional<std::uint16_t> code;  // the close side A's socket sent
    std::string reason;
    std::string at_b;                   // what side B's writer got
  } cases[] = {
      {"normal", 1000, "bye", "close 1000 bye"},
      {"highest", 4999, "", "close 4999 "},
      {"below", 999, "why", "close 1011 why"},
      {"above", 5000, "why", "close 1011 why"},
      {"no status", 1005, "x", "close 1011 x"},
      {"abnormal", 1006, "x", "close 1011 x"},
      {"no code", std::nullopt, "", "close 1011 "},
      {"ascii", 4000, std::string(200, 'r'), "close 4000 " + std::string(120, 'r')},
      {"four-byte", 4000, repeat(clef, 50), "close 4000 " + repeat(clef, 30)},
      {"three-byte", 1000, repeat(euro, 41), "close 1000 " + repeat(euro, 40)},
  };
  for (const auto& c : cases) {
    MemorySide a(io.executor()), b(io.executor());
    auto bridge = io.start(bridge_websockets(a.pair(), b.pair()));
    a.feed.send(SocketMessage::text("hello"));
    b.feed.send(SocketMessage::binary(std::string("\0\xff", 2)));
    EXPECT_EQ(describe(io.run(b.sent.next())), "text:hello") << c.what;
    EXPECT_EQ(describe(io.run(a.sent.next())), "binary:" + std::string("\0\xff", 2)) << c.what;
    a.feed.send(SocketMessage::close(c.code, c.reason));
    EXPECT_EQ(describe(io.run(b.sent.next())), c.at_b) << c.what;
    ASSERT_EQ(bridge.wait_for(30s), std::future_status::ready) << c.what;
    // The bridge has let go of both sides: their writers' queues end.
    EXPECT_EQ(describe(io.run(b.sent.next())), "end") << c.what;
    EXPECT_EQ(describe(io.run(a.sent.next())), "end") << c.what;
  }
}

TEST(Bridge, ASideGoneWithoutACloseClosesTheOther1011) {
  test::IoThreads io;
  {
    // A's socket ended without a close frame.
    MemorySide a(io.executor()), b(io.executor());
    auto bridge = io.start(bridge_websockets(a.pair(), b.pair()));
    a.feed.send(SocketMessage::text("last"));
    a.feed.reset();
    EXPECT_EQ(describe(io.run(b.sent.next())), "text:last");
    EXPECT_EQ(describe(io.run(b.sent.next())), "close 1011 ");
    ASSERT_EQ(bridge.wait_for(30s), std::future_status::ready);
  }
  {
    // B's writer is gone (its socket closed): A is told 1011.
    MemorySide a(io.executor()), b(io.executor());
    b.sent = SocketReceiver();
    auto bridge = io.start(bridge_websockets(a.pair(), b.pair()));
    a.feed.send(SocketMessage::text("nobody takes this"));
    EXPECT_EQ(describe(io.run(a.sent.next())), "close 1011 ");
    ASSERT_EQ(bridge.wait_for(30s), std::future_status::ready);
  }
}

TEST(Bridge, ASlowSideHoldsTheFastOneBack) {
  test::IoThreads io;
  MemorySide a(io.executor()), b(io.executor());
  auto bridge = io.start(bridge_websockets(a.pair(), b.pair()));
  // B's writer takes nothing while A's socket sends 64 MiB in pieces of
  // 1 MiB: the bridge stops taking from A once B holds its room.
  const std::string piece(1u << 20, 'p');
  for (int i = 0; i < 64; ++i) a.feed.send(SocketMessage::binary(piece));
  ASSERT_TRUE(test::poll_until([&] { return b.out->queued_bytes() > remote_kit::kPipeRoomBytes; }, 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(b.out->queued_bytes(), remote_kit::kPipeRoomBytes + piece.size());
  EXPECT_GT(a.in->queued_bytes(), 32u << 20);
  // The other direction is not held up meanwhile.
  b.feed.send(SocketMessage::text("back"));
  EXPECT_EQ(describe(io.run(a.sent.next())), "text:back");
  // Once B takes, everything comes through in order.
  std::size_t got = 0;
  while (got < 64 * piece.size()) {
    auto m = io.run(b.sent.next());
    ASSERT_TRUE(m && m->is_binary());
    got += m->data.size();
  }
  a.feed.send(SocketMessage::close(1000, "done"));
  EXPECT_EQ(describe(io.run(b.sent.next())), "close 1000 done");
  ASSERT_EQ(bridge.wait_for(30s), std::future_status::ready);
}

// A screen's socket at the front door (/ws/port/<n>) bridged to a socket
// this process opens to the scripted far side at /ws/far/<n>.
struct BridgedScreen {
  test::Served served;
  test::FakeMachineHost far{[](const std::string&) { return test::http_reply(404, "{}"); }};

  BridgedScreen() {
    std::uint16_t far_port = far.port();
    served.host->socket_handlers().install(
        SocketRoute::port,
        [far_port](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
          SplitSocket near = co_await split_server_socket(std::move(socket));
          std::string url = "ws://127.0.0.1:" + std::to_string(far_port) + "/ws/far/" + captures.at(0);
          auto opened = co_await remote_kit::connect_websocket(url, {}, {});
          if (!opened) {
            near.pair.sender.send(SocketMessage::close(1011, opened.error()));
            near.pair = {};
          } else {
            co_await bridge_websockets(std::move(near.pair), std::move(*opened));
          }
          co_await near.ended();
        });
  }
  // Socket n of a test goes to /ws/port/<n + 1> and /ws/far/<n + 1>.
  test::ScreenSocket open(std::size_t n) {
    return test::ScreenSocket(static_cast<std::uint16_t>(served.port), test::kToken, "/ws/port/" + std::to_string(n + 1));
  }
  static std::size_t case_of(const std::string& request_line) {
    return std::stoul(request_line.substr(request_line.find("/ws/far/") + 8)) - 1;
  }
  // Waits for the far side's log line for socket `n` that starts with `start`.
  std::string far_line(std::size_t n, const std::string& start) {
    std::string prefix = "/ws/far/" + std::to_string(n + 1) + " " + start;
    std::string found;
    test::poll_until(
        [&] {
          for (const auto& line : far.socket_log())
            if (line.starts_with(prefix)) found = line.substr(prefix.size() - start.size());
          return !found.empty();
        },
        30s);
    return found;
  }
};

TEST(Bridge, OverRealSocketsTheFarSidesEndsReachTheScreen) {
  BridgedScreen rig;
  using Step = test::SocketStep;
  using K = Step::Kind;
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::vector<Step> far;
    std::string screen_gets;
  } cases[] = {
      {{{K::close, "bye", 1000}}, "closed 1000 bye"},
      {{{K::close, repeat(euro, 41), 4001}}, "closed 4001 " + repeat(euro, 40)},
      {{{K::close, "five", 5000}}, "closed 1011 five"},
      // A code no peer may send ends the far socket at its reader: 1011.
      {{{K::close, "", 999}}, "closed 1011 "},
      {{{K::close, "", 0}}, "closed 1011 "},
      {{{K::drop}}, "closed 1011 "},
      // More than the outgoing socket's 16 MiB in one message.
      {{{K::binary, std::string((16u << 20) + 1, 'b')}}, "closed 1011 "},
  };
  rig.far.set_socket_script([&](const std::string& line) {
    // The steps of the socket's case, after a text and a binary message
    // that show both pass.
    std::size_t n = BridgedScreen::case_of(line);
    std::vector<Step> steps{{K::send, "hello"}, {K::binary, std::string("\0\x01", 2)}, {K::receive}};
    if (n < std::size(cases)) steps.insert(steps.end(), cases[n].far.begin(), cases[n].far.end());
    return steps;
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto screen = rig.open(i);
    EXPECT_EQ(screen.next_bytes(), "hello") << i;
    EXPECT_FALSE(screen.last_was_binary()) << i;
    EXPECT_EQ(screen.next_bytes(), std::string("\0\x01", 2)) << i;
    EXPECT_TRUE(screen.last_was_binary()) << i;
    screen.send_binary("to the far side");
    EXPECT_EQ(screen.next_bytes(), cases[i].screen_gets) << i;
    EXPECT_EQ(rig.far_line(i, "to the far side"), "to the far side") << i;
  }
}

TEST(Bridge, OverRealSocketsTheScreensCloseReachesTheFarSide) {
  BridgedScreen rig;
  const std::string euro = "\xe2\x82\xac";
  rig.far.set_socket_script([](const std::string&) { return std::vector<test::SocketStep>{}; });
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string far_gets;
  } cases[] = {
      {1000, "bye", "closed 1000 bye"},
      {4000, repeat(euro, 41), "closed 4000 " + repeat(euro, 40)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto screen = rig.open(i);
    screen.send("first");
    EXPECT_EQ(rig.far_line(i, "first"), "first") << i;
    screen.close(cases[i].code, cases[i].reason);
    EXPECT_EQ(rig.far_line(i, "closed"), cases[i].far_gets) << i;
  }
}

}  // namespace
}  // namespace ax
