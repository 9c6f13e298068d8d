#include "server/screen_output.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ax {
namespace {

using Clock = ScreenOutputCap::Clock;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::now();
Clock::time_point at(int seconds) { return t0 + std::chrono::seconds(seconds); }

// Sockets named by letter; `closed` lists the close calls in their order.
struct Screens {
  explicit Screens(std::size_t limit, int count) : cap(limit) {
    for (int i = 0; i < count; ++i) {
      char name = static_cast<char>('a' + i);
      tickets.push_back(cap.join([this, name] { closed += name; }));
    }
  }
  std::uint64_t operator[](char name) const { return tickets[static_cast<std::size_t>(name - 'a')]; }

  ScreenOutputCap cap;
  std::vector<std::uint64_t> tickets;
  std::string closed;
};

TEST(ScreenOutputCap, ClosesTheLongestStalledUntilTheRestFits) {
  Screens s(10, 4);
  s.cap.queued(s['a'], 4, at(1));
  s.cap.queued(s['b'], 4, at(2));
  s.cap.queued(s['c'], 2, at(3));
  EXPECT_EQ(s.closed, "");
  // 14 of 10: closing a (4) leaves 10, which fits.
  s.cap.queued(s['c'], 4, at(4));
  EXPECT_EQ(s.closed, "a");
  // More for the socket being closed closes nobody else.
  s.cap.queued(s['a'], 20, at(5));
  EXPECT_EQ(s.closed, "a");
  // c's writer moved; b has not since it began: b goes next, then c.
  s.cap.wrote(s['c'], 0, at(6));
  s.cap.queued(s['d'], 7, at(7));
  EXPECT_EQ(s.closed, "abc");
  EXPECT_EQ(s.cap.total(), 4u + 20u + 4u + 6u + 7u);
  // What the closed ones held goes when they leave.
  for (char name : std::string("abc")) s.cap.leave(s[name]);
  EXPECT_EQ(s.cap.total(), 7u);
}

TEST(ScreenOutputCap, ASocketWhoseWritesMoveIsClosedLast) {
  Screens s(12, 3);
  // a queued first, but its writer keeps getting pieces out; b and c
  // stopped. All three hold more than their share (4).
  s.cap.queued(s['a'], 5, at(1));
  s.cap.queued(s['b'], 5, at(2));
  s.cap.wrote(s['a'], 0, at(3));
  s.cap.queued(s['c'], 5, at(4));  // 15 of 12: b goes, a stays
  EXPECT_EQ(s.closed, "b");
  // Written messages free their bytes; a socket that emptied its queue
  // starts its wait again with its next message.
  Screens t(10, 2);
  t.cap.queued(t['a'], 5, at(1));
  t.cap.wrote(t['a'], 5, at(2));
  t.cap.queued(t['b'], 6, at(3));
  t.cap.queued(t['a'], 6, at(4));
  EXPECT_EQ(t.closed, "b");
  EXPECT_EQ(t.cap.total(), 12u);
}

// Only a member that holds more than its share of the cap (the cap shared
// among those that hold something) is closed for what they hold together:
// a large answer past its share goes, the stalled screens within theirs
// stay, however long they have stalled; of several past their share, the
// one stalled longest first, as many as needed.
TEST(ScreenOutputCap, OnlyThoseOverTheirShareAreClosed) {
  struct Case {
    std::string name;
    std::vector<std::pair<char, std::size_t>> queued;  // one a second, in order
    std::string closed;
  } cases[] = {
      {"one over its share of 3", {{'a', 2}, {'b', 3}, {'c', 1}, {'d', 9}}, "d"},
      {"two over it, b stalled longer", {{'a', 2}, {'b', 7}, {'c', 3}, {'d', 6}}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s(12, 4);
    int second = 0;
    for (const auto& [name, bytes] : c.queued) s.cap.queued(s[name], bytes, at(++second));
    EXPECT_EQ(s.closed, c.closed);
  }
}

TEST(ScreenOutputCap, ALargeDroppedQueueAsksForATrim) {
  ScreenOutputCap cap(1u << 30);
  auto small = cap.join([] {});
  auto large = cap.join([] {});
  cap.queued(small, kTrimAfterDropBytes - 1);
  cap.queued(large, kTrimAfterDropBytes);
  EXPECT_FALSE(cap.leave(small));
  EXPECT_TRUE(cap.leave(large));
  EXPECT_FALSE(cap.leave(large));  // once
  EXPECT_EQ(cap.total(), 0u);
}

// Queues that stalled and are then written out leave their memory with the
// allocator; once what every socket holds has fallen far, it is given
// back. Screens that keep up never cause a pass.
TEST(ScreenOutputCap, QueuesWrittenOutAskForATrimOnceTheTotalHasFallenFar) {
  constexpr std::size_t kMiB = 1u << 20;
  ScreenOutputCap cap(1u << 30);
  auto a = cap.join([] {});
  auto b = cap.join([] {});
  cap.queued(a, 20 * kMiB);
  cap.queued(b, 20 * kMiB);
  EXPECT_FALSE(cap.wrote(a, 20 * kMiB));  // 20 of 40 still held
  EXPECT_TRUE(cap.wrote(b, 15 * kMiB));   // 5 of 40
  EXPECT_FALSE(cap.wrote(b, 5 * kMiB));   // only 5 below the last pass
  for (int i = 0; i < 100; ++i) {
    cap.queued(a, kMiB);
    EXPECT_FALSE(cap.wrote(a, kMiB)) << i;
  }
  // A large queue that leaves asks for a pass as well.
  cap.queued(a, 4 * kMiB);
  cap.queued(b, 12 * kMiB);
  EXPECT_TRUE(cap.leave(b));
  EXPECT_EQ(cap.total(), 4 * kMiB);
}

TEST(ScreenOutputCap, ReadsItsSettingInMiB) {
  struct Row {
    std::optional<std::string> text;
    std::optional<std::size_t> want;
  };
  const Row rows[] = {
      {std::nullopt, kScreenOutputLimit},
      {"", kScreenOutputLimit},
      {"1", 1u << 20},
      {"256", kScreenOutputLimit},
      {"1048576", std::size_t{1} << 40},
      {"0", std::nullopt},
      {"1048577", std::nullopt},
      {"-1", std::nullopt},
      {"12MB", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(read_screen_output_limit(row.text), row.want) << row.text.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ax
