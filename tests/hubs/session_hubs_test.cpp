/*
 * Checks how a session hub passes messages to its watchers and when the registry lets go of an
 * idle hub. A watcher is a callback whose result says whether it stays. An idle check, once its
 * delay has passed, drops the hub only if the session is not working and nobody watches.
 */
#include "hubs/session_hubs.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "common/async_signal.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

TEST(SessionHubs, FanOutDropsGoneWatchersAndKeepsOthers) {
  SessionHub hub("s");
  std::vector<Json> a, b;
  auto first = hub.add_watcher([&](const Json& m) {
    a.push_back(m);
    return true;
  });
  auto second = hub.add_watcher([&](const Json& m) {
    b.push_back(m);
    return b.size() < 2;  // gone after the second message
  });
  EXPECT_NE(first, second);
  // The second watcher takes 0 and 1 and returns false on 1, so message 2 reaches only the first.
  for (int i = 0; i < 3; ++i) hub.broadcast(Json(i));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(hub.watcher_count(), 1u);
  hub.remove_watcher(first);
  EXPECT_EQ(hub.watcher_count(), 0u);
}

TEST(SessionHubs, ReleasedAfterTheDelayOnlyWhenIdle) {
  std::atomic<bool> working{true};
  test::run_task([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto hubs = std::make_shared<SessionHubs>(
        ex, [&](const std::string&) { return working.load(); }, nullptr, 30ms);
    auto hub = hubs->get_or_make_session_hub("s");
    EXPECT_EQ(hubs->get_or_make_session_hub("s"), hub);

    hubs->start_idle_check(hub);
    // Five times the 30 ms delay, so the check has run by the time the registry is asked.
    co_await sleep_for(150ms);
    EXPECT_EQ(hubs->find_session_hub("s"), hub);  // the session works

    working = false;
    auto watcher = hub->add_watcher([](const Json&) { return true; });
    hubs->start_idle_check(hub);
    co_await sleep_for(150ms);
    EXPECT_EQ(hubs->find_session_hub("s"), hub);  // watched

    hub->remove_watcher(watcher);
    hubs->start_idle_check(hub);
    hubs->start_idle_check(hub);  // only the newest check counts
    co_await sleep_for(150ms);
    EXPECT_EQ(hubs->find_session_hub("s"), nullptr);
    EXPECT_TRUE(hub->closed());
    // The local pointer keeps the old hub alive, so a new one cannot share its address.
    EXPECT_NE(hubs->get_or_make_session_hub("s"), hub);
  }());
}

}  // namespace
}  // namespace ax
