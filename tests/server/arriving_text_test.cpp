#include "server/arriving_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "common/first_of.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// `bytes` of a pattern that shows where each came, in reads of 64 KiB as a
// socket gives them, each settled with `wait`.
Task<Status> arrive(ArrivingText& text, std::size_t bytes, std::chrono::milliseconds wait) {
  for (std::size_t at = 0; at < bytes; at += 65536) {
    std::string piece(std::min<std::size_t>(65536, bytes - at), '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (at + i) / 4096 % 26);
    text.append(piece);
    if (Status kept = co_await text.settle(wait); !kept) co_return kept;
  }
  co_return Status{};
}

bool as_sent(const Result<std::string>& whole, std::size_t bytes) {
  if (!whole || whole->size() != bytes) return false;
  const std::string& text = *whole;
  for (std::size_t i = 0; i < bytes; ++i)
    if (text[i] != static_cast<char>('a' + i / 4096 % 26)) return false;
  return true;
}

// Rooms of 256 KiB in memory and 1 MiB on disk: a text past the memory
// room goes to disk and comes back whole; with the disk full too, the next
// waits for room (refused "busy" with the sentence when it may not wait),
// and goes on once another gives room back.
TEST(ArrivingText, PastTheMemoryRoomItGoesToDiskAndPastTheDisksItWaits) {
  ArrivalRoom room(256u << 10, 1u << 20);
  test::run_task([&]() -> Task<void> {
    ArrivingText small("a small one", room);
    Status kept = co_await arrive(small, 200u << 10, 0ms);
    EXPECT_TRUE(kept);
    EXPECT_FALSE(small.on_disk());
    Result<std::string> whole = co_await small.take(0ms);
    EXPECT_TRUE(as_sent(whole, 200u << 10));

    ArrivingText first("the first", room);
    kept = co_await arrive(first, 1u << 20, 0ms);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(first.on_disk());
    EXPECT_EQ(room.memory().used(), 0u);

    ArrivingText refused("one that may not wait", room);
    Status no_room = co_await arrive(refused, 512u << 10, 0ms);
    EXPECT_FALSE(no_room);
    if (!no_room) {
      EXPECT_EQ(no_room.error().code, "busy");
      EXPECT_EQ(no_room.error().message, kArrivalBusyText);
    }

    ArrivingText second("the second", room);
    auto wait_for_room = [&]() -> Task<Status> { co_return co_await arrive(second, 512u << 10, 10000ms); };
    auto give_room = [&]() -> Task<bool> {
      while (room.files().waiting() == 0) co_await sleep_for(1ms);
      Result<std::string> back = co_await first.take(0ms);
      co_return as_sent(back, 1u << 20);
    };
    auto [second_kept, first_whole] = co_await together(wait_for_room(), give_room());
    EXPECT_TRUE(second_kept);
    EXPECT_TRUE(first_whole);
    whole = co_await second.take(0ms);
    EXPECT_TRUE(as_sent(whole, 512u << 10));
    EXPECT_EQ(room.files().used(), 0u);
  }());
}

}  // namespace
}  // namespace ax
