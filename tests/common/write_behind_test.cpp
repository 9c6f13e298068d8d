#include "common/write_behind.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// A write that waits for the test's word and then ends as the test says.
struct HeldWrite {
  std::promise<void> go;
  std::shared_future<void> opened = go.get_future().share();
  std::atomic<bool> refuse{false};
  WriteBehind saves{[this]() -> Status {
    opened.wait();
    if (refuse) return ax::fail("not_saved", "The disk said no.");
    return {};
  }};
};

// Asks for a write and counts it when it failed as the disk said.
Task<void> ask_and_wait(HeldWrite& w, std::atomic<int>& failed) {
  w.saves.request();
  Status saved = co_await w.saves.written();
  if (!saved && saved.error().message == "The disk said no.") ++failed;
}

// Hundreds of coroutines wait for one write on a single event-loop thread:
// none holds the thread, so the loop runs other work meanwhile, and each
// hears how the write that served it went.
TEST(WriteBehind, CoroutinesWaitForTheirWriteWithoutHoldingAThread) {
  HeldWrite w;
  w.refuse = true;
  boost::asio::io_context io(1);
  constexpr int kWaiters = 600;
  std::atomic<int> failed{0};
  for (int i = 0; i < kWaiters; ++i) boost::asio::co_spawn(io, ask_and_wait(w, failed), boost::asio::detached);
  // Once every waiter waits, the loop still runs this; only then may the
  // write end.
  boost::asio::post(io, [&w] { w.go.set_value(); });
  io.run();
  EXPECT_EQ(failed.load(), kWaiters);
}

// A route that asked for no save since its mark neither waits nor hears of
// an earlier failure; one that asked hears how its own write went.
TEST(WriteBehind, OnlyAWriteAskedForAfterTheMarkIsWaitedForAndReported) {
  HeldWrite w;
  w.refuse = true;
  w.go.set_value();
  w.saves.request();
  EXPECT_FALSE(w.saves.wait_written());
  auto since = [&w](std::uint64_t mark) -> Task<Status> { co_return co_await w.saves.written_since(mark); };

  const std::uint64_t quiet = w.saves.mark();
  EXPECT_TRUE(test::run_task(since(quiet)));  // nothing asked since
  EXPECT_FALSE(test::run_task([&w]() -> Task<Status> { co_return co_await w.saves.written(); }()));

  const std::uint64_t before_change = w.saves.mark();
  w.saves.request();
  EXPECT_FALSE(test::run_task(since(before_change)));  // its own write failed
  w.refuse = false;
  const std::uint64_t before_next = w.saves.mark();
  w.saves.request();
  EXPECT_TRUE(test::run_task(since(before_next)));
}

// A named write that fails owes the save: the stop's try writes it once
// more, and one that succeeds is owed no more; one that fails again is
// named (and logged). A refusal, or a write that works, owes nothing, and
// so does a writer that has gone.
TEST(OwedSaves, AFailedWriteIsOwedUntilALaterOneWorksAndTheStopTriesIt) {
  auto refuse = std::make_shared<std::atomic<int>>(0);  // 0 works, 1 the disk, 2 a refusal
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto saves = std::make_unique<WriteBehind>(
      [refuse, writes]() -> Status {
        ++*writes;
        if (*refuse == 1) return ax::fail("not_saved", "The disk said no.");
        if (*refuse == 2) return ax::fail("read_only", "It takes no change.");
        return {};
      },
      "the test's settings");
  auto owed = [] {
    std::vector<std::string> mine;
    for (const std::string& what : owed_saves())
      if (what == "the test's settings") mine.push_back(what);
    return mine.size();
  };
  auto at_stop = [] {
    std::vector<std::string> lost = test::run_task(save_owed_again());
    return std::count(lost.begin(), lost.end(), "the test's settings");
  };
  saves->request();
  EXPECT_TRUE(saves->wait_written());
  EXPECT_EQ(owed(), 0u);

  *refuse = 1;
  saves->request();
  EXPECT_FALSE(saves->wait_written());
  EXPECT_EQ(owed(), 1u);
  // Still failing at the stop: tried, named, still owed.
  const int before = *writes;
  EXPECT_EQ(at_stop(), 1);
  EXPECT_EQ(*writes, before + 1);
  EXPECT_EQ(owed(), 1u);
  // Space came back: the stop's try writes it.
  *refuse = 0;
  EXPECT_EQ(at_stop(), 0);
  EXPECT_EQ(*writes, before + 2);
  EXPECT_EQ(owed(), 0u);

  // A refusal kept nothing to owe.
  *refuse = 2;
  saves->request();
  EXPECT_FALSE(saves->wait_written());
  EXPECT_EQ(owed(), 0u);
  // Nor does a writer that has gone.
  *refuse = 1;
  saves->request();
  EXPECT_FALSE(saves->wait_written());
  EXPECT_EQ(owed(), 1u);
  saves.reset();
  EXPECT_EQ(owed(), 0u);
  EXPECT_EQ(at_stop(), 0);
}

}  // namespace
}  // namespace ax
