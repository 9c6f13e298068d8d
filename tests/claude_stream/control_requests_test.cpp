/*
 * Checks how control requests are written, how their replies are read, and how a reply finds the
 * coroutine waiting for it. Most cases hand a finished reply straight to a reading function, with
 * an end of value, timed_out or dropped. The last two tests run a coroutine that puts the sending
 * half of a reply slot into the pending map under its request id and waits on the other half.
 */
#include "claude_stream/control_requests.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// The parse result is dereferenced without a check, so the text has to be parseable.
Json line(std::string_view text) { return *parse_lenient(text); }
// Holds the inner response object, not the whole control_response line, because that is what a
// waiter receives.
Reply<Json> answer(std::string_view text) { return {ReplyEnd::value, line(text)}; }

TEST(ControlRequests, Line) {
  Json request = Json::object();
  request["subtype"] = "stop_task";
  request["task_id"] = "b1";
  EXPECT_EQ(dump_compact(control_request_line("stop_x", request)),
            R"({"type":"control_request","request_id":"stop_x","request":{"subtype":"stop_task","task_id":"b1"}})");
  EXPECT_EQ(control_subtype(Json::object()), "");
  auto id = new_control_request_id("cancel_");
  EXPECT_TRUE(id.starts_with("cancel_"));
  // The prefix "cancel_" is 7 characters, and the generated part after it must be 36.
  EXPECT_EQ(id.size(), 7u + 36u);
}

TEST(ControlRequests, Outcomes) {
  struct Case {
    Reply<Json> reply;
    // Empty means success is expected, and only then is value compared.
    std::optional<ControlFailure> failure;
    Json value;
  };
  std::vector<Case> cases;
  cases.push_back({{ReplyEnd::dropped, {}}, ControlFailure{"failed", "The session ended."}, nullptr});
  cases.push_back({{ReplyEnd::timed_out, {}}, ControlFailure{"unsupported", "Claude Code didn't answer mcp_status."}, nullptr});
  cases.push_back({answer(R"({"subtype":"success","response":{"a":1}})"), std::nullopt, line(R"({"a":1})")});
  // Success without a response is still success, with null as its value.
  cases.push_back({answer(R"({"subtype":"success"})"), std::nullopt, nullptr});
  // An error text that is present but empty is kept, while a missing one gets the fallback
  // sentence.
  cases.push_back({answer(R"({"subtype":"error","error":""})"), ControlFailure{"failed", ""}, nullptr});
  // The code "unsupported" can come from error_code, as here, or from the wording of the error
  // alone, as in the next case.
  cases.push_back({answer(R"({"subtype":"error","error":"nope","error_code":"unsupported_request"})"),
                   ControlFailure{"unsupported", "nope"}, nullptr});
  cases.push_back({answer(R"({"subtype":"error","error":"Unsupported control request subtype: x"})"),
                   ControlFailure{"unsupported", "Unsupported control request subtype: x"}, nullptr});
  cases.push_back({answer(R"({"subtype":"error"})"), ControlFailure{"failed", "Claude Code said no."}, nullptr});
  cases.push_back({answer(R"("text")"), ControlFailure{"failed", "Claude Code said no."}, nullptr});
  for (const auto& c : cases) {
    auto out = control_outcome(c.reply, "mcp_status");
    if (c.failure) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.failure);
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, c.value);
    }
  }
  // The request's name goes into the sentence as given, so an empty one leaves a space before the
  // full stop.
  EXPECT_EQ(control_outcome({ReplyEnd::timed_out, {}}, "").error().message, "Claude Code didn't answer .");
}

TEST(ControlRequests, CancelAndStopResults) {
  EXPECT_EQ(cancel_result_code(answer(R"({"subtype":"success","response":{"cancelled":true,"message_uuid":"x"}})")), 0);
  EXPECT_EQ(cancel_result_code(answer(R"({"subtype":"success","response":{"cancelled":false}})")), 1);
  // Success alone isn't enough for 0: without cancelled set to true the code is 1. An error or no
  // answer gives 2.
  EXPECT_EQ(cancel_result_code(answer(R"({"subtype":"success"})")), 1);
  EXPECT_EQ(cancel_result_code(answer(R"({"subtype":"error"})")), 2);
  EXPECT_EQ(cancel_result_code({ReplyEnd::timed_out, {}}), 2);
  EXPECT_EQ(cancel_result_code({ReplyEnd::dropped, {}}), 2);

  EXPECT_TRUE(stop_task_outcome(answer(R"({"subtype":"success","response":{}})")));
  EXPECT_EQ(stop_task_outcome(answer(R"({"subtype":"error","error":"No such task"})")).error().message, "No such task");
  EXPECT_EQ(stop_task_outcome(answer(R"({"subtype":"error"})")).error().message, "Claude Code couldn't stop it.");
  auto silent = stop_task_outcome({ReplyEnd::timed_out, {}});
  EXPECT_EQ(silent.error().code, "not_stopped");
  EXPECT_EQ(silent.error().message, "Claude Code didn't answer: it may be too old to stop one task (update Claude Code).");
}

TEST(ControlRequests, AnswersReachTheirWaiterOnce) {
  auto got = test::run_task([]() -> Task<Reply<Json>> {
    PendingControlRequests pending;
    auto [tx, rx] = make_reply_slot<Json>(co_await boost::asio::this_coro::executor);
    pending.emplace("mcp_status_1", std::move(tx));
    auto first = line(R"({"type":"control_response","response":{"subtype":"success","request_id":"mcp_status_1","response":{"mcpServers":[]}}})");
    // An id nobody waits for returns false and must leave the other entry in place, or the next
    // delivery would fail.
    EXPECT_FALSE(deliver_control_response(pending, line(R"({"type":"control_response","response":{"request_id":"other"}})")));
    EXPECT_TRUE(deliver_control_response(pending, first));
    // The first delivery used up the entry, so the same line finds no waiter the second time.
    EXPECT_FALSE(deliver_control_response(pending, first));
    // The answer was delivered before this wait starts, so the slot has to keep it until then.
    co_return co_await rx.wait(std::chrono::seconds(5));
  }());
  ASSERT_EQ(got.end, ReplyEnd::value);
  EXPECT_EQ((*got.value)["request_id"], "mcp_status_1");
  // A numeric id is read as its text. A null id, or a response that isn't an object, gives "".
  EXPECT_EQ(control_response_request_id(line(R"({"response":{"request_id":7}})")), "7");
  EXPECT_EQ(control_response_request_id(line(R"({"response":{"request_id":null}})")), "");
  EXPECT_EQ(control_response_request_id(line(R"({"response":"x"})")), "");
}

TEST(ControlRequests, EndOfProcessWakesWaiters) {
  auto end = test::run_task([]() -> Task<ReplyEnd> {
    PendingControlRequests pending;
    auto [tx, rx] = make_reply_slot<Json>(co_await boost::asio::this_coro::executor);
    pending.emplace("x", std::move(tx));
    // Clearing the map destroys the sending half, which must end the wait as dropped and not leave
    // it to run for 30 seconds.
    pending.clear();
    co_return (co_await rx.wait(std::chrono::seconds(30))).end;
  }());
  EXPECT_EQ(end, ReplyEnd::dropped);
}

}  // namespace
}  // namespace ax
