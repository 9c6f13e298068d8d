#include "common/json_budget.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// A text of `n` empty arrays, whose tree takes far more than its text.
std::string arrays(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += "[],";
  text.back() = ']';
  return text;
}

// A reading takes room for what its tree takes and keeps that until the
// tree goes; one that finds no room in time is refused "busy", one whose
// tree would pass its share "too_large", and the readings that wait are
// served in the order they came, a large one before the smaller ones
// behind it (a budget without a room for small readings).
TEST(TreeBudget, ReadingsTakeTheirRoomInTurn) {
  constexpr std::size_t kCapacity = 64u << 20;
  TreeBudget budget(kCapacity, 0);
  EXPECT_EQ(budget.share_for(10), kTreeShareFloor);
  EXPECT_EQ(budget.share_for(30u << 20), kCapacity);  // never more than the budget
  TreeBudget large(1u << 30);
  EXPECT_EQ(large.share_for(100u << 20), 300u << 20);

  const std::string text = arrays(200000);  // 600 KB of text
  auto read = test::run_task(read_json_in_budget(text, 0ms, budget));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->value.size(), 200000u);
  // Its room is what its reading counted, past what it asked for first.
  const std::size_t one = budget.used();
  EXPECT_EQ(read->lease.held(), one);
  EXPECT_GT(one, 4 * text.size());
  *read = BudgetedJson();
  EXPECT_EQ(budget.used(), 0u);

  // Past its share: refused as it reads, its room given back.
  auto wide = test::run_task(read_json_in_budget(arrays(2000000), 0ms, budget));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().code, "too_large");
  EXPECT_EQ(budget.used(), 0u);

  // No room now: refused at once when it may not wait.
  std::optional<TreeBudget::Lease> held = test::run_task(budget.lease(kCapacity - one / 2, 0ms));
  ASSERT_TRUE(held);
  auto busy = test::run_task(read_json_in_budget(text, 0ms, budget));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "busy");
  EXPECT_EQ(busy.error().message, kTreeBusyText);
  EXPECT_EQ(budget.used(), kCapacity - one / 2);

  // Readings that wait: in the order they came, each once there is room.
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  std::vector<std::string> order;
  auto reading = [&](std::string name, const std::string& t) -> Task<void> {
    auto r = co_await read_json_in_budget(t, 60s, budget);
    order.push_back(name + (r ? "" : " " + r.error().code));
  };
  std::optional<TreeBudget::Lease> big;
  auto big_wait = [&]() -> Task<void> {
    big = co_await budget.lease(kCapacity, 60s);
    order.push_back("whole budget");
  };
  const std::string small = arrays(100);
  boost::asio::co_spawn(strand, reading("first", text), boost::asio::detached);
  io.poll();
  boost::asio::co_spawn(strand, big_wait(), boost::asio::detached);
  boost::asio::co_spawn(strand, reading("small", small), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(budget.waiting(), 3u);
  held.reset();
  io.restart();
  io.poll();
  // The first read and let go of its tree; the whole budget went to the
  // next in line, and the small one behind it still waits.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "whole budget"}));
  EXPECT_EQ(budget.waiting(), 1u);
  big.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "whole budget", "small"}));
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);

  // A wait given up leaves the line.
  held = test::run_task(budget.lease(kCapacity, 0ms));
  auto late = test::run_task(read_json_in_budget(text, 50ms, budget));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "busy");
  EXPECT_EQ(budget.waiting(), 0u);
}

// Small readings take a room of their own: with the large room held
// whole and a large reading waiting for it, a small one is read at once,
// and one that finds its own room full waits there only for the small
// readings before it, however many large ones wait; the largest small
// text's tree fits the small room whole.
TEST(TreeBudget, SmallReadingsNeverWaitBehindLargeOnes) {
  constexpr std::size_t kCapacity = 64u << 20;
  TreeBudget budget(kCapacity);
  const std::string control = R"({"op":"hs1","cid":7,"e":"abc","n":"def"})";
  const std::string small = arrays(kSmallTreeText / 3);  // the widest tree of a small text
  ASSERT_LE(small.size(), kSmallTreeText);
  EXPECT_EQ(budget.room_for(small.size()), TreeBudget::Room::small);
  EXPECT_EQ(budget.room_for(kSmallTreeText + 1), TreeBudget::Room::large);
  {
    auto widest = test::run_task(read_json_in_budget(small, 0ms, budget));
    ASSERT_TRUE(widest) << widest.error().message;
    EXPECT_LT(widest->lease.held(), kSmallTreeRoomBytes / 8);
  }

  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  std::vector<std::string> order;
  std::optional<TreeBudget::Lease> whole = test::run_task(budget.lease(kCapacity, 0ms));
  ASSERT_TRUE(whole);
  std::vector<BudgetedJson> kept;
  auto reading = [&](std::string name, const std::string& t) -> Task<void> {
    auto r = co_await read_json_in_budget(t, 60s, budget);
    order.push_back(name + (r ? "" : " " + r.error().code));
    if (r) kept.push_back(std::move(*r));
  };
  const std::string large = arrays(200000);
  boost::asio::co_spawn(strand, reading("large", large), boost::asio::detached);
  io.poll();
  EXPECT_EQ(budget.waiting(TreeBudget::Room::large), 1u);
  boost::asio::co_spawn(strand, reading("control", control), boost::asio::detached);
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"control"}));

  // The small room held whole but for a little: a small reading waits for
  // it, and is read once a small tree goes, the large room still held.
  std::optional<TreeBudget::Lease> most_small =
      test::run_task(budget.lease(kSmallTreeRoomBytes - 1024, 0ms, TreeBudget::Room::small));
  ASSERT_TRUE(most_small);
  boost::asio::co_spawn(strand, reading("waited", small), boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(budget.waiting(TreeBudget::Room::small), 1u);
  most_small.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"control", "waited"}));
  EXPECT_EQ(budget.waiting(TreeBudget::Room::large), 1u);
  whole.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"control", "waited", "large"}));
  kept.clear();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// Small trees held whole (a few clients' bodies across their routes'
// waits) keep no other small reading out while the large room has room,
// whether or not large readings wait there: it is read at once there, and
// its room goes back there. With the large room held too it waits, and is
// read as soon as either room has room for it.
TEST(TreeBudget, ASmallReadingWhoseRoomIsFullTakesFreeRoomOfTheLargeOne) {
  constexpr std::size_t kCapacity = 64u << 20;
  TreeBudget budget(kCapacity);
  std::optional<TreeBudget::Lease> small_room =
      test::run_task(budget.lease(kSmallTreeRoomBytes, 0ms, TreeBudget::Room::small));
  ASSERT_TRUE(small_room);
  std::optional<TreeBudget::Lease> most_large = test::run_task(budget.lease(kCapacity - (4u << 20), 0ms));
  ASSERT_TRUE(most_large);
  const std::size_t held = budget.used();

  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  std::vector<std::string> order;
  std::vector<BudgetedJson> kept;
  auto reading = [&](std::string name, const std::string& t) -> Task<void> {
    auto r = co_await read_json_in_budget(t, 60s, budget);
    order.push_back(name + (r ? "" : " " + r.error().code));
    if (r) kept.push_back(std::move(*r));
  };
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  // A large reading waits for more than the large room has free.
  const std::string large = arrays(200000), control = R"({"op":"hs1","cid":7})", later = R"({"op":"hs1","cid":8})";
  boost::asio::co_spawn(strand, reading("large", large), boost::asio::detached);
  poll();
  ASSERT_EQ(budget.waiting(TreeBudget::Room::large), 1u);
  boost::asio::co_spawn(strand, reading("control", control), boost::asio::detached);
  poll();
  ASSERT_EQ(order, (std::vector<std::string>{"control"}));
  EXPECT_GT(budget.used(), held);
  kept.clear();
  EXPECT_EQ(budget.used(), held);

  // Both rooms full: it waits, and the large room's room freed later,
  // which the large reading waiting there cannot use yet, reaches it.
  std::optional<TreeBudget::Lease> rest_large =
      test::run_task(budget.lease(4u << 20, 0ms, TreeBudget::Room::small));
  ASSERT_TRUE(rest_large);
  EXPECT_EQ(budget.used(), held + (4u << 20));
  boost::asio::co_spawn(strand, reading("waited", later), boost::asio::detached);
  poll();
  EXPECT_EQ(budget.waiting(TreeBudget::Room::small), 1u);
  rest_large.reset();
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"control", "waited"}));
  EXPECT_EQ(budget.waiting(TreeBudget::Room::large), 1u);
  kept.clear();
  most_large.reset();
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"control", "waited", "large"}));
  kept.clear();
  small_room.reset();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);

  // With no room anywhere and no wait allowed, it is refused busy.
  std::optional<TreeBudget::Lease> small_again =
      test::run_task(budget.lease(kSmallTreeRoomBytes, 0ms, TreeBudget::Room::small));
  std::optional<TreeBudget::Lease> large_room = test::run_task(budget.lease(kCapacity, 0ms));
  ASSERT_TRUE(small_again && large_room);
  auto refused = test::run_task(read_json_in_budget(R"({"op":"hs1"})", 0ms, budget));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "busy");
}

// A tree is freed from its leaves, wide or deep, and leaves null.
TEST(TreeBudget, DropFreesATreeWhateverItsShape) {
  for (const std::string& text : {arrays(300000), std::string(400, '[') + std::string(400, ']'),
                                  std::string(R"({"a":[1,{"b":[[],{}]}],"c":"x"})")}) {
    const struct mallinfo2 before = mallinfo2();
    auto value = parse_lenient(text);
    ASSERT_TRUE(value);
    drop_json_tree(*value);
    const struct mallinfo2 after = mallinfo2();
    EXPECT_TRUE(value->is_null());
    EXPECT_LT(after.uordblks + after.hblkhd, before.uordblks + before.hblkhd + (64u << 10));
  }
}

}  // namespace
}  // namespace ax
