/*
 * Builds a RunLink from a session run and uses it in both directions: run events go out to two
 * subscribers, and an answer comes back in to a reply slot that waits for it.
 */
#include "streams/run_link.hpp"

#include <gtest/gtest.h>

#include "common/reply_slot.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(RunLink, EventsErrorAndAnswersOfALiveRun) {
  test::run_task([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    SessionRunConfig config;
    config.key = "11111111-2222-4333-8444-555555555555";
    config.claude_session_id = "99999999-2222-4333-8444-555555555555";
    auto run = make_session_run(ex, config);
    // The sending end moves into the run's asks under "q1", and the test keeps the receiving end
    // to see what the link delivers.
    auto [tx, rx] = make_reply_slot<AskReply>(ex);
    {
      std::lock_guard lock(run->mutex);
      run->state.last_error = Error{"claude_failed", "Claude Code stopped."};
      run->state.approvals.asks.emplace("q1", std::move(tx));
    }
    RunLink link = run_link(run);
    EXPECT_EQ(link.identity, run.get());
    EXPECT_EQ(dump_compact(*link.error), R"({"code":"claude_failed","message":"Claude Code stopped."})");
    EXPECT_TRUE(link.descriptor.is_object());

    std::vector<Json> seen;
    std::vector<SharedText> texts;
    auto watch = [&](const Json& e, const OnceText& t) {
      seen.push_back(e);
      texts.push_back(t.get());
    };
    auto id = link.subscribe(watch);
    auto other = link.subscribe(watch);
    broadcast_run_event(*run, Json{{"t", "partial"}, {"text", "a"}});
    link.unsubscribe(id);
    link.unsubscribe(other);
    broadcast_run_event(*run, Json{{"t", "partial"}, {"text", "b"}});
    // One event for two watchers makes two calls. The event "b" adds none, because both had
    // unsubscribed before it was sent.
    EXPECT_EQ(seen.size(), 2u);
    // One text for both watchers, made once.
    if (texts.size() == 2) {
      EXPECT_EQ(*texts[0], R"({"t":"partial","text":"a"})");
      EXPECT_EQ(texts[0], texts[1]);
    }

    // The first answer takes q1 off the pending asks, so the result sent after it finds nothing to
    // answer and the slot keeps the error.
    link.answer(Json{{"t", "answer"}, {"id", "q1"}, {"error", "No thanks."}});
    link.answer(Json{{"t", "answer"}, {"id", "q1"}, {"result", {{"a", 1}}}});  // no longer pending
    auto reply = co_await rx.wait(std::chrono::seconds(5));
    // Two layers are checked: the slot ended with a value, meaning an answer came, and that value
    // is itself the screen's refusal.
    EXPECT_EQ(reply.end, ReplyEnd::value);
    EXPECT_FALSE(reply.value->has_value());
    EXPECT_EQ(reply.value->error(), "No thanks.");
  }());
}

}  // namespace
}  // namespace ax
