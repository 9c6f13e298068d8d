// The links table: one task per space however many ask at once, none where
// the event service is not connected, messages queued only on a connected
// stream, and a stopped link's close.
#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost_rig.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

TEST(SpaceLinks, OneTaskPerConnectedSpaceAndNoneElsewhere) {
  test::LumenpostRig rig;
  // The count is raised on the executor and read by the test, hence the atomic; the runner and the
  // test share ownership of it.
  auto started = std::make_shared<std::atomic<int>>(0);
  // A link that holds until it is stopped.
  SpaceLinkRunner runner = [started](std::shared_ptr<EventLinkState>, std::string) -> Task<void> {
    // Counted once on entry, before a loop that never returns. A second count would therefore mean
    // a second task, not the first one starting over.
    ++*started;
    for (;;) co_await sleep_for(std::chrono::milliseconds(60000));
  };
  auto state = rig.open_state(runner);
  rig.io.run(ensure_space_link(state, "personal"));
  EXPECT_EQ(started->load(), 0);  // not connected
  EXPECT_FALSE(space_link_running(*state, "personal"));

  rig.connect_personal();
  std::vector<std::future<void>> calls;
  // `start` gives back a future without waiting, so the twelve calls can overlap and compete to
  // create the same link. Collecting the futures afterwards makes sure they have all finished.
  for (int i = 0; i < 12; ++i) calls.push_back(rig.io.start(ensure_space_link(state, "personal")));
  for (auto& c : calls) c.get();
  // The link's task may begin only after the call that created it has returned, so the count is
  // polled.
  EXPECT_TRUE(test::poll_until([&] { return started->load() == 1; }));
  EXPECT_TRUE(space_link_running(*state, "personal"));
  rig.io.run(ensure_space_link(state, "personal"));
  // Leaves time for a surplus task to show itself; checked at once, the count could still be 1 by
  // luck.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started->load(), 1);
  rig.io.run(ensure_space_link(state, "team-a"));  // no connection there
  EXPECT_FALSE(space_link_running(*state, "team-a"));
  stop_space_link(*state, "personal");
  // Checked without polling: a stopped link no longer counts as running once the call returns,
  // whether or not its task has wound down.
  EXPECT_FALSE(space_link_running(*state, "personal"));
}

TEST(SpaceLinks, MessagesGoOnlyToAConnectedStreamAndAStopClosesIt) {
  test::LumenpostRig rig;
  auto state = rig.open_state();
  EXPECT_FALSE(send_to_space_link(*state, "personal", Json{{"type", "ping"}}));  // no link
  auto queue = std::make_shared<AsyncQueue<LinkOutgoing>>(rig.io.executor());
  // Stands for a link's task that never ends by itself. The queue is passed as a parameter, not
  // captured, so the coroutine's frame keeps its own reference to it.
  auto holding = spawn_task(rig.io.executor(), [](std::shared_ptr<AsyncQueue<LinkOutgoing>>) -> Task<void> {
    for (;;) co_await sleep_for(std::chrono::milliseconds(60000));
  }(queue));
  {
    std::lock_guard lock(state->links_mu);
    // A task with no sender is a link whose stream is not open yet.
    state->links["personal"] = SpaceLink{holding, nullptr};
  }
  EXPECT_FALSE(send_to_space_link(*state, "personal", Json{{"type", "ping"}}));  // not connected
  {
    std::lock_guard lock(state->links_mu);
    // The sender is what makes the link connected; the task stays the same.
    state->links["personal"].sender = queue;
  }
  EXPECT_TRUE(send_to_space_link(*state, "personal", Json{{"type", "hold"}, {"subscriptions", Json::array()}}));
  // Stopping queues a close behind what is already waiting and forgets the link. The second call
  // finds no link, so it must not queue another close.
  stop_space_link(*state, "personal");
  stop_space_link(*state, "personal");  // nothing left to stop
  // The hold comes out before the close, so messages accepted before the stop are still delivered.
  auto first = queue->try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, R"({"type":"hold","subscriptions":[]})");
  EXPECT_FALSE(first->close_code);
  auto close = queue->try_pop();
  ASSERT_TRUE(close);
  // A close travels through the same queue as the messages. It is told apart by its code, and its
  // text is the reason.
  EXPECT_EQ(close->close_code, std::optional<std::uint16_t>(1000));
  EXPECT_EQ(close->text, "disconnected");
  EXPECT_FALSE(queue->try_pop());
  // Stopping also ends the task, but that takes effect on the executor, so it is polled.
  EXPECT_TRUE(test::poll_until([&] { return holding->ended(); }));
  queue->close();
  EXPECT_FALSE(send_to_space_link(*state, "personal", Json{{"type", "ping"}}));
}

}  // namespace
}  // namespace ax
