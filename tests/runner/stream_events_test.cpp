/*
 * Feeds lines of Claude's JSON stream to handle_claude_stream_event, then checks the events they
 * log and the run state they leave. The fixture starts with a busy run, so the lines act as if a
 * turn were under way; tests that need an idle run or a waiting message set that up before
 * feeding. Where whole events are compared, it is as compact JSON text, so the order of members
 * counts too. The last test also reads the line written back to claude.
 */
#include "runner/stream_events.hpp"

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace ax {
namespace {

struct Fixture : test::QueueRun {
  Fixture() : QueueRun(SessionRunConfig{}, kRunBusy) {}
  // Returns the whole log so far, not just what these lines added. A second call on the same
  // fixture still begins with the earlier events, which is why the permission test finds its
  // cancel at out[1].
  std::vector<std::string> feed(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) handle_claude_stream_event(run, l);
    std::vector<std::string> out;
    for (const auto& e : log.events()) out.push_back(dump_compact(e));
    return out;
  }
};

// Seven lines give three events. A partial carries the full text so far, "Hel" and then "Hello",
// and the delta with a parent tool id joins the same text. The empty delta logs nothing, the
// finished assistant message resets the partial to empty, and the two lines that are not JSON
// objects are passed over.
TEST(StreamEvents, DeltasBuildTheStreamingText) {
  Fixture f;
  auto out = f.feed({
      R"({"type":"stream_event","event":{"type":"message_start"}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
      R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}})",
      "not json at all",
      "[1,2]",
  });
  EXPECT_EQ(out, (std::vector<std::string>{R"({"t":"partial","text":"Hel"})", R"({"t":"partial","text":"Hello"})",
                                           R"({"t":"partial","text":""})"}));
}

TEST(StreamEvents, ResultEndsTheTurn) {
  Fixture f;
  auto out = f.feed({R"({"type":"result","subtype":"success","is_error":false,"result":"Done","total_cost_usd":0.0123})"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"t":"result","ok":true,"text":"Done","costUsd":0.0123})");
  EXPECT_EQ(f.run->state.state, kRunIdle);
  EXPECT_TRUE(f.run->state.result_seen);
}

TEST(StreamEvents, FailedResults) {
  Fixture f;
  // Without a result member the text is empty, and the errors list does not stand in for it. A
  // missing cost becomes null rather than 0.
  auto out = f.feed({R"({"type":"result","subtype":"error_during_execution","errors":["x"]})"});
  EXPECT_EQ(out[0], R"({"t":"result","ok":false,"text":"","costUsd":null})");
  Fixture g;
  // An API failure arrives as "success" with is_error: not a success here.
  out = g.feed({R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key · Fix external API key"})"});
  ASSERT_GE(out.size(), 2u);
  // The error is logged ahead of the result. It carries the wording meant for the person, while
  // the result keeps claude's raw text.
  EXPECT_EQ(out[0], R"({"t":"error","message":"Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick another model.","code":"not_signed_in"})");
  EXPECT_EQ(out[1], R"({"t":"result","ok":false,"text":"Invalid API key · Fix external API key","costUsd":null})");
}

TEST(StreamEvents, InitRecordsTheSession) {
  Fixture f;
  // Starting idle makes the switch to busy visible as the first logged event.
  f.run->state.state = kRunIdle;
  auto out = f.feed({R"({"type":"system","subtype":"init","session_id":"abc","mcp_servers":[]})"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(f.log.events()[0]["state"], "busy");
  EXPECT_EQ(f.log.events()[1]["sessionId"], "abc");
  EXPECT_FALSE(f.log.events()[1].contains("queued"));
  EXPECT_EQ(out[2], R"({"t":"mcp","mcp":[]})");
  EXPECT_EQ(f.run->start_outcome.get().kind, StartOutcome::started);
  EXPECT_EQ(f.run->start_outcome.get().session_id, "abc");

  Fixture g;
  g.run->state.state = kRunIdle;
  // An init without a session id still marks the run busy, but the start outcome stays pending
  // until an id settles it.
  g.feed({R"({"type":"system","subtype":"init"})"});
  EXPECT_EQ(g.run->state.state, kRunBusy);
  EXPECT_EQ(g.run->start_outcome.get().kind, StartOutcome::pending);
}

TEST(StreamEvents, ReplayTakesInTheJoinedMessage) {
  Fixture f;
  // The run is busy, so the message is queued, and its id is what claude sends back once it has
  // taken the message in. Two kinds of line can carry it: a replayed user line in uuid, and a
  // started command_lifecycle line in command_uuid.
  auto joined = feed_session_message(*f.run, "second", {});
  std::string id = joined->queued_view["id"];
  handle_claude_stream_event(f.run, R"({"type":"user","isReplay":true,"uuid":")" + id + R"("})");
  EXPECT_TRUE(f.run->state.queue.empty());
  auto again = feed_session_message(*f.run, "third", {});
  std::string id2 = again->queued_view["id"];
  handle_claude_stream_event(f.run, R"({"type":"command_lifecycle","state":"started","command_uuid":")" + id2 + R"("})");
  EXPECT_TRUE(f.run->state.queue.empty());
}

TEST(StreamEvents, PermissionPromptBecomesAnApproval) {
  Fixture f;
  // The numeric request id 7 becomes the string "7" in both the logged approval and the pending
  // map. The cancel below names it as a string and finds the same entry.
  auto out = f.feed({R"({"type":"control_request","request_id":7,"request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})"});
  ASSERT_EQ(out.size(), 1u);
  auto a = f.log.events()[0]["approval"];
  EXPECT_EQ(a["id"], "7");
  EXPECT_EQ(a["tool"], "Bash");
  EXPECT_EQ(a["toolName"], "Bash");
  EXPECT_TRUE(a["description"].is_null());
  EXPECT_EQ(a["suggestions"], Json::array());
  EXPECT_TRUE(f.run->state.approvals.pending.contains("7"));

  // claude gives the prompt up (an interrupt while it waited).
  out = f.feed({R"({"type":"control_cancel_request","request_id":"7"})"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], R"({"t":"approval-done","id":"7","decision":"gone"})");
  EXPECT_FALSE(f.run->state.approvals.pending.contains("7"));
}

TEST(StreamEvents, RefusedKeyRetriesRaiseTheErrorOnce) {
  Fixture f;
  const char* retry = R"({"type":"system","subtype":"api_retry","error_status":401,"error":"authentication_failed"})";
  // Two 401 retries give one error, since the second finds it already raised. The 529 is not about
  // the key and gives none.
  auto out = f.feed({retry, retry, R"({"type":"system","subtype":"api_retry","error_status":529})"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(f.log.events()[0]["code"], "not_signed_in");
}

// A refused key that claude retried counts only when the turn fails too.
TEST(StreamEvents, RetriedKeyErrorStandsOnlyWhenTheResultFails) {
  const char* retry = R"({"type":"system","subtype":"api_retry","error_status":401,"error":"authentication_failed"})";
  const char* success = R"({"type":"result","subtype":"success","is_error":false,"result":"Done"})";
  const char* refused = R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key · Fix external API key"})";
  struct Case {
    const char* result;
    bool error_stays;
  };
  for (const Case& c : {Case{success, false}, Case{refused, true}}) {
    Fixture f;
    QueuedMessage waiting;
    waiting.id = "q1";
    waiting.how = "waits";
    waiting.content = "next";
    f.run->state.queue.push_back(waiting);
    f.feed({retry, c.result});
    Json snap = snapshot_run(*f.run);
    // Snapshot and state are checked together: after a success the error raised by the retry must
    // be gone from both, or a reader of the snapshot would still see a sign-in error for a turn
    // that worked.
    EXPECT_EQ(snap["lastError"].is_object(), c.error_stays) << snap["lastError"];
    EXPECT_EQ(f.run->state.last_error_code.has_value(), c.error_stays);
    // A turn that got through sends the waiting message on; a failed one
    // stops to hand it back.
    if (!c.error_stays) {
      EXPECT_TRUE(f.run->state.queue.empty());
    }
    EXPECT_EQ(f.run->state.state, c.error_stays ? kRunIdle : kRunBusy);
  }
}

TEST(StreamEvents, UnsupportedControlRequestIsAnswered) {
  Fixture f;
  auto out = f.feed({R"({"type":"control_request","request_id":"r1","request":{"subtype":"hook_callback"}})"});
  EXPECT_TRUE(out.empty());
  {
    // The run lets go of its input, under its mutex, before the line is read. The line that still
    // comes out was therefore written while feed ran.
    std::lock_guard lock(f.run->mutex);
    f.run->state.input.reset();
  }
  auto line = test::run_task(f.input->next());
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"Not supported by Pelorcast"}})"
            "\n");
}

}  // namespace
}  // namespace ax
