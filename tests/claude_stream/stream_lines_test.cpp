#include "claude_stream/stream_lines.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

Json line(std::string_view text) { return *parse_lenient(text); }

TEST(StreamLines, TextDeltasAndMessageStarts) {
  auto hel = line(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}},"parent_tool_use_id":null})");
  EXPECT_EQ(stream_text_delta(hel), std::optional<std::string>("Hel"));
  EXPECT_FALSE(stream_text_delta(line(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})")));
  EXPECT_FALSE(stream_text_delta(line(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})")));
  EXPECT_TRUE(stream_message_start(line(R"({"type":"stream_event","event":{"type":"message_start"}})")));
  EXPECT_EQ(dump_compact(partial_event("Hello")), R"({"t":"partial","text":"Hello"})");
}

TEST(StreamLines, ResultEvents) {
  struct Case {
    const char* line;
    const char* event;
    bool failed;
  };
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"Done","total_cost_usd":0.0123})",
       R"({"t":"result","ok":true,"text":"Done","costUsd":0.0123})", false},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["[ede_diagnostic] x"]})",
       R"({"t":"result","ok":false,"text":"","costUsd":null})", true},
      // An API failure arrives as "success" with is_error: not a successful turn.
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key · Fix external API key"})",
       R"({"t":"result","ok":false,"text":"Invalid API key · Fix external API key","costUsd":null})", true},
      {R"({"type":"result","subtype":"success","result":{"a":1}})", R"({"t":"result","ok":true,"text":"{\"a\":1}","costUsd":null})",
       false},
  };
  for (const auto& c : cases) {
    auto l = line(c.line);
    EXPECT_EQ(dump_compact(result_event(l)), c.event) << c.line;
    EXPECT_EQ(result_failure_text(l).has_value(), c.failed) << c.line;
  }
  EXPECT_EQ(result_failure_text(line(R"({"subtype":"error_max_turns"})")), std::optional<std::string>(R"( "")"));
  EXPECT_EQ(result_failure_text(line(R"({"subtype":"x","result":"r","errors":["e"]})")), std::optional<std::string>(R"(r ["e"])"));
}

TEST(StreamLines, FailureTexts) {
  EXPECT_EQ(assistant_failure_text(line(R"({"type":"assistant","error":"authentication_failed","message":{"content":[{"type":"text","text":"Invalid API key"},{"type":"x"}]}})")),
            std::optional<std::string>("authentication_failed Invalid API key "));
  EXPECT_FALSE(assistant_failure_text(line(R"({"type":"assistant","message":{}})")));
  EXPECT_EQ(api_retry_auth_failure(line(R"({"type":"system","subtype":"api_retry","error_status":401,"error":"authentication_failed"})")),
            std::optional<std::string>("authentication_failed 401"));
  EXPECT_EQ(api_retry_auth_failure(line(R"({"type":"system","subtype":"api_retry","error_status":403,"error":"forbidden"})")),
            std::optional<std::string>("authentication_failed forbidden 403"));
  EXPECT_FALSE(api_retry_auth_failure(line(R"({"type":"system","subtype":"api_retry","error_status":529,"error":"overloaded"})")));
  EXPECT_FALSE(api_retry_auth_failure(line(R"({"type":"system","subtype":"init","error_status":401})")));
}

TEST(StreamLines, ValueTexts) {
  Json v = line(R"({"s":"a","n":7,"z":null})");
  EXPECT_EQ(json_as_text(json_at(v, "s"), "x"), "a");
  EXPECT_EQ(json_as_text(json_at(v, "n"), "x"), "7");
  EXPECT_EQ(json_as_text(json_at(v, "z"), "x"), "x");
  EXPECT_EQ(json_as_text(json_at(v, "missing"), "x"), "x");
  Json blocks = line(R"([{"text":"a"},1,{"text":2}])");
  EXPECT_EQ(json_block_texts(&blocks), (std::vector<std::string>{"a", "", ""}));
  EXPECT_FALSE(json_block_texts(&v));
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(StreamLines, QuickTextDeltaReadsWhatTheTreeReads) {
  const std::string head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":)";
  auto delta_line = [&](std::string index, std::string text, std::string tail) {
    return head + index + R"(,"delta":{"type":"text_delta","text":")" + text + R"("}})" + tail;
  };
  const std::string tail = R"(,"session_id":"9f0c","parent_tool_use_id":null,"uuid":"3c1d","isSynthetic":false})";
  struct Case {
    std::string line;
    bool quick;  // read without a tree
  } cases[] = {
      {delta_line("0", "Hel", tail), true},
      {delta_line("12", "", tail), true},
      {delta_line("0", "no tail", "}"), true},
      {delta_line("0", R"(a\nb \"q\" \\ \/ \t\r\b\f \u00e9 \ud83d\ude00 \u0000 é)", tail), true},
      {delta_line("0", R"(esc in tail)", R"(,"k\u0041":"v\n\u00e9"})"), false},
      {delta_line("0", R"(tail value escapes)", R"(,"k":"v\n\u00e9\\"})"), true},
      {delta_line("0", R"(lone \udc00)", tail), false},
      {delta_line("0", R"(high alone \ud83d x)", tail), false},
      {delta_line("0", R"(bad \x escape)", tail), false},
      {delta_line("0", "raw\ttab", tail), false},
      {delta_line("01", "leading zero", tail), false},
      {delta_line("", "no index", tail), false},
      {delta_line("0", "nested tail", R"(,"meta":{"a":1}})"), false},
      {delta_line("0", "number tail", R"(,"n":5})"), false},
      {delta_line("0", "type again", R"(,"type":"assistant"})"), false},
      {delta_line("0", "event again", R"(,"event":null})"), false},
      {delta_line("0", "spaced", R"(, "uuid":"x"})"), false},
      {delta_line("0", "garbage after", tail + "x"), false},
      {delta_line("0", "cut", R"(,"uuid":"x)"), false},
      {delta_line("0", "two closes", "}}"), false},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a"}}})",
       false},
      {R"({"type":"stream_event","event":{"type":"message_start","message":{}}})", false},
      {R"({"type": "stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
       false},
  };
  for (const auto& c : cases) {
    auto quick = quick_text_delta(c.line);
    EXPECT_EQ(quick.has_value(), c.quick) << c.line;
    if (!quick) continue;
    // What the full reader makes of the same line.
    auto tree = parse_lenient(c.line);
    ASSERT_TRUE(tree && tree->is_object()) << c.line;
    EXPECT_EQ(json_text_at(*tree, "type"), std::optional<std::string>("stream_event")) << c.line;
    EXPECT_FALSE(stream_message_start(*tree)) << c.line;
    EXPECT_EQ(*quick, stream_text_delta(*tree).value_or("")) << c.line;
  }
}

}  // namespace
}  // namespace ax
