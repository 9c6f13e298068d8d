// Stream pieces and the pump between a local socket and a stream, on
// in-memory queues.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "remote_kit/channel.hpp"
#include "remote_kit/loopback.hpp"
#include "remote_kit/streams.hpp"
#include "remote_kit/stream_window.hpp"
#include "support/io_threads.hpp"

namespace ax::remote_kit {
namespace {

using test::IoThreads;

TEST(Streams, LongBinaryMessagesAreCutIntoPiecesEachWithItsSid) {
  auto pieces = split_stream_data(0x01020304, std::string(400'000, 'b'));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 5u + 196'608);
  EXPECT_EQ(pieces[1].size(), 5u + 196'608);
  EXPECT_EQ(pieces[2].size(), 5u + 6'784);
  for (const auto& p : pieces) EXPECT_EQ(p.substr(0, 5), std::string("\x02\x01\x02\x03\x04", 5));
  EXPECT_EQ(split_stream_data(9, "").size(), 1u);
}

// The four queue ends of one pump: the local socket's and the channel's.
struct PumpRig {
  IoThreads io;
  std::shared_ptr<SocketQueue> to_local, from_local, to_channel, from_channel;
  SocketReceiver local_got, channel_got;
  SocketSender local_says, channel_says;
  std::future<void> done;
  PumpRig() {
    auto ex = io.executor();
    to_local = std::make_shared<SocketQueue>(ex);
    from_local = std::make_shared<SocketQueue>(ex);
    to_channel = std::make_shared<SocketQueue>(ex);
    from_channel = std::make_shared<SocketQueue>(ex);
    local_got = SocketReceiver(to_local);
    channel_got = SocketReceiver(to_channel);
    local_says = SocketSender(from_local);
    channel_says = SocketSender(from_channel);
    OpenedSocket local{SocketSender(to_local), SocketReceiver(from_local)};
    done = io.start(run_socket_pump(std::move(local), SocketSender(to_channel), SocketReceiver(from_channel)));
  }
  std::optional<SocketMessage> next(const SocketReceiver& r) { return io.run(r.next()); }
};

TEST(Streams, ThePumpPassesMessagesAndMakesEveryLocalCloseOneTheScreenMayHear) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::uint16_t heard;
  } cases[] = {{std::nullopt, 1000}, {1005, 1000}, {1006, 1000}, {4000, 4000}};
  for (const auto& c : cases) {
    PumpRig r;
    r.local_says.send(SocketMessage::text("a"));
    r.channel_says.send(SocketMessage::binary("b"));
    EXPECT_EQ(r.next(r.channel_got)->data, "a");
    EXPECT_EQ(r.next(r.local_got)->data, "b");
    r.local_says.send(SocketMessage::close(c.code, "bye"));
    auto closed = r.next(r.channel_got);
    ASSERT_TRUE(closed && closed->is_close());
    EXPECT_EQ(closed->code, c.heard);
    EXPECT_EQ(closed->data, "bye");
  }
  PumpRig ended;
  ended.channel_says.reset();
  auto closed = ended.next(ended.local_got);
  ASSERT_TRUE(closed && closed->is_close());
  EXPECT_EQ(closed->code, 1000);
}

// A window of 100 bytes, all sent: the receiving end's "more" lets at
// most a window past what was sent, whatever count it gives, so a count
// past it or one that would wrap neither switches the bound off nor stalls
// the stream; a count that is not a whole number is ignored.
TEST(Streams, AWindowTakesCreditsOnlyUpToAWindowPastWhatWasSent) {
  IoThreads io;
  struct Case {
    Json n;
    std::uint64_t may_send;  // after two such credits, before the window is shut again
  } cases[] = {{40u, 80},
               {100u, 100},
               {150u, 100},
               {std::numeric_limits<std::uint64_t>::max(), 100},
               {std::numeric_limits<std::uint64_t>::max() - 50, 100},
               {-5, 0},
               {1.5, 0},
               {"40", 0},
               {nullptr, 0}};
  for (const auto& c : cases) {
    StreamWindow window(100, std::make_shared<Doorbell>(io.executor()));
    window.sent(100);
    EXPECT_FALSE(window.has_room());
    window.credit(Json{{"t", "more"}, {"sid", 1}, {"n", c.n}});
    window.credit(Json{{"t", "more"}, {"sid", 1}, {"n", c.n}});
    std::uint64_t sent = 0;
    while (window.has_room() && sent < 1000) {
      window.sent(10);
      sent += 10;
    }
    EXPECT_EQ(sent, c.may_send) << c.n.dump();
  }
}

// A receiving end that gave a window of 100 admits what came up to a
// window past it (200), and nothing past that; once it has told the
// sending end its local side took 100, 100 more.
TEST(Streams, CreditsAdmitAWindowPastTheWindowAndNothingMore) {
  IoThreads io;
  auto toward_local = std::make_shared<SocketQueue>(io.executor());
  SocketSender sender(toward_local);
  SocketReceiver local_side(toward_local);
  auto bell = std::make_shared<Doorbell>(io.executor());
  StreamCredits credits(100);
  EXPECT_TRUE(credits.admit(150));
  EXPECT_TRUE(credits.admit(50));
  EXPECT_FALSE(credits.admit(1));

  StreamCredits told(100);
  ASSERT_TRUE(told.admit(100));
  sender.send(SocketMessage::binary(std::string(100, 'x')));
  told.received(100);
  EXPECT_FALSE(told.taken(sender, bell)) << "nothing taken yet";
  ASSERT_TRUE(local_side.try_take());
  EXPECT_EQ(told.taken(sender, bell), 100u);
  EXPECT_TRUE(told.admit(200));
  EXPECT_FALSE(told.admit(1));
}

// A sending end's local side, handed on as a window lets it: a binary
// message longer than a piece a piece at a time, with the next message
// only after its last piece; shorter ones and texts as they are.
TEST(Streams, LongLocalMessagesGoAPieceAtATime) {
  IoThreads io;
  auto queue = std::make_shared<SocketQueue>(io.executor());
  SocketSender local(queue);
  SocketReceiver from_local(queue);
  std::string long_message(2 * kPieceLimit + 10, '\0');
  for (std::size_t i = 0; i < long_message.size(); ++i) long_message[i] = static_cast<char>(i * 7);
  local.send(SocketMessage::binary(long_message));
  local.send(SocketMessage::text("after"));
  local.send(SocketMessage::binary("short"));
  LocalPieces pieces;
  std::string joined;
  for (std::size_t want : {kPieceLimit, kPieceLimit, std::size_t{10}}) {
    auto piece = pieces.next(from_local);
    ASSERT_TRUE(piece && piece->is_binary());
    EXPECT_EQ(piece->data.size(), want);
    joined += piece->data;
    EXPECT_EQ(pieces.under_way(), joined.size() < long_message.size());
  }
  EXPECT_EQ(joined, long_message);
  auto text = pieces.next(from_local);
  ASSERT_TRUE(text && text->is_text());
  EXPECT_EQ(text->data, "after");
  auto short_one = pieces.next(from_local);
  ASSERT_TRUE(short_one && short_one->is_binary());
  EXPECT_EQ(short_one->data, "short");
  EXPECT_FALSE(pieces.next(from_local));
  EXPECT_FALSE(pieces.under_way());
}

// A window the receiving end gives may be any positive count: one so wide
// that a window past what was sent would wrap keeps the stream going
// through every credit, as no window would.
TEST(Streams, AWindowOfAnyWidthNeverShutsOnACredit) {
  IoThreads io;
  for (std::uint64_t width : {std::numeric_limits<std::uint64_t>::max(),
                              std::numeric_limits<std::uint64_t>::max() - 500, std::uint64_t{1} << 63}) {
    StreamWindow window(width, std::make_shared<Doorbell>(io.executor()));
    window.sent(1000);
    for (const Json& n : {Json(5u), Json(1000u), Json(std::numeric_limits<std::uint64_t>::max())}) {
      window.credit(Json{{"t", "more"}, {"sid", 1}, {"n", n}});
      EXPECT_TRUE(window.has_room()) << width << " " << n.dump();
      window.sent(1000);
    }
  }
}

}  // namespace
}  // namespace ax::remote_kit
