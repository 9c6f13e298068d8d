/*
 * Checks how one line of stream output becomes a typed record, and how texts, results and failures
 * are taken from it. Two paths are compared throughout: the full reader, which parses a tree and
 * passes it to stream_line_of, and the quick readers, which scan the line directly and may decline
 * it. A quick reader may give up on a line, but when it answers, the answer has to equal the full
 * reader's. The last test covers the remaining record types through read_stream_line.
 */
#include "claude_stream/stream_lines.hpp"
#include "claude_stream/stream_record.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace ax {
namespace {

// Dereferences the parse result unchecked, so it is only for text that parses.
Json line(std::string_view text) { return *parse_lenient(text); }

TEST(StreamLines, TextDeltasAndMessageStarts) {
  // std::get throws when the line became another type of record, so a wrong type fails the test
  // before any field is compared.
  auto partial = [](std::string_view text) { return std::get<PartialLine>(stream_line_of(line(text))); };
  auto hel = partial(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}},"parent_tool_use_id":null})");
  EXPECT_EQ(hel.kind, PartialLine::Kind::text_delta);
  EXPECT_EQ(hel.text, "Hel");
  // An empty piece of text is still a text delta and doesn't turn into no record.
  auto empty = partial(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})");
  EXPECT_EQ(empty.kind, PartialLine::Kind::text_delta);
  EXPECT_EQ(empty.text, "");
  // For tool input, text holds the raw fragment, here a lone brace, which is not valid JSON by
  // itself.
  auto input = partial(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})");
  EXPECT_EQ(input.kind, PartialLine::Kind::input_delta);
  EXPECT_EQ(input.text, "{");
  EXPECT_EQ(partial(R"({"type":"stream_event","event":{"type":"message_start"}})").kind, PartialLine::Kind::message_start);
  EXPECT_EQ(dump_compact(partial_event("Hello")), R"({"t":"partial","text":"Hello"})");
}

TEST(StreamLines, ResultEvents) {
  struct Case {
    const char* line;
    const char* event;
    // Whether result_failure_text must return a text for the line. In these cases it is the
    // opposite of "ok" in the event.
    bool failed;
  };
  // A missing cost becomes null, a missing result becomes "" even when errors are listed, and a
  // result that is an object is written out as compact JSON text. The last case has no is_error at
  // all and still counts as ok, because its subtype is success.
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
    // The event is compared as dumped text, so the order of its members is part of what is
    // checked.
    EXPECT_EQ(dump_compact(result_event(std::get<ResultLine>(stream_line_of(l)))), c.event) << c.line;
    EXPECT_EQ(result_failure_text(l).has_value(), c.failed) << c.line;
  }
  // The text is the result, a space and the errors as JSON. With both missing, that is nothing, a
  // space and a pair of quotes. With "r" and ["e"], as in the next check, it is r ["e"].
  EXPECT_EQ(result_failure_text(line(R"({"subtype":"error_max_turns"})")), std::optional<std::string>(R"( "")"));
  EXPECT_EQ(result_failure_text(line(R"({"subtype":"x","result":"r","errors":["e"]})")), std::optional<std::string>(R"(r ["e"])"));
}

TEST(StreamLines, FailureTexts) {
  // The error and each block's text are joined by spaces. The second block has no text and counts
  // as "", which leaves the space at the end.
  EXPECT_EQ(assistant_failure_text(line(R"({"type":"assistant","error":"authentication_failed","message":{"content":[{"type":"text","text":"Invalid API key"},{"type":"x"}]}})")),
            std::optional<std::string>("authentication_failed Invalid API key "));
  // Without an error member an assistant line is no failure, whatever its message holds.
  EXPECT_FALSE(assistant_failure_text(line(R"({"type":"assistant","message":{}})")));
  // The words authentication_failed appear once even though the error already says them. For the
  // 403 below they are put in front of "forbidden", so a classifier finds the same words in both.
  EXPECT_EQ(api_retry_auth_failure(line(R"({"type":"system","subtype":"api_retry","error_status":401,"error":"authentication_failed"})")),
            std::optional<std::string>("authentication_failed 401"));
  EXPECT_EQ(api_retry_auth_failure(line(R"({"type":"system","subtype":"api_retry","error_status":403,"error":"forbidden"})")),
            std::optional<std::string>("authentication_failed forbidden 403"));
  EXPECT_FALSE(api_retry_auth_failure(line(R"({"type":"system","subtype":"api_retry","error_status":529,"error":"overloaded"})")));
  // The status alone decides nothing: the same 401 on an init line gives no failure.
  EXPECT_FALSE(api_retry_auth_failure(line(R"({"type":"system","subtype":"init","error_status":401})")));
}

TEST(StreamLines, ValueTexts) {
  // Strings come back without quotes and numbers as their JSON text. Null and a missing member
  // both give the fallback.
  Json v = line(R"({"s":"a","n":7,"z":null})");
  EXPECT_EQ(json_as_text(json_at(v, "s"), "x"), "a");
  EXPECT_EQ(json_as_text(json_at(v, "n"), "x"), "7");
  EXPECT_EQ(json_as_text(json_at(v, "z"), "x"), "x");
  EXPECT_EQ(json_as_text(json_at(v, "missing"), "x"), "x");
  // Each block gives one entry, "" if it isn't an object or its text isn't a string, so positions
  // match the blocks. A value that isn't an array gives no list at all.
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
  // Pastes its arguments in unescaped, so a case controls the exact bytes. The index is a string
  // so that "01" and an empty one can be written too. The tail has to close the outer object.
  auto delta_line = [&](std::string index, std::string text, std::string tail) {
    return head + index + R"(,"delta":{"type":"text_delta","text":")" + text + R"("}})" + tail;
  };
  const std::string tail = R"(,"session_id":"9f0c","parent_tool_use_id":null,"uuid":"3c1d","isSynthetic":false})";
  // A false case is one the quick reader must leave, not always a bad line: spaces after a comma,
  // nested tails and number tails are fine JSON. A second "type" or "event" must be left because
  // the last duplicate wins in the tree, which would change what the line is. Escapes are accepted
  // in a tail's value but not in its key, and half of a surrogate pair is refused.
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
  // Copied into a vector so that the generated cases below can be added to the written ones.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // An escape, a raw control byte, characters of two to four bytes or bytes
  // that are not UTF-8 (cut short, a lead alone, an overlong form, a
  // surrogate, a byte no sequence has) at every offset of the scan's
  // eight-byte steps, with plain runs on both sides: the scan checks the
  // UTF-8 of what it reads.
  for (std::size_t at = 0; at < 18; ++at) {
    // The raw literals are escapes spelled out with a backslash, while the others are real bytes.
    // Fifteen specials at 18 offsets add 270 cases.
    for (const char* special : {R"(\")", R"(\\)", R"(\n)", "\x01", R"(\u00e9)", "\xC3\xA9", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\x80", "\xED\xA0\x80",
                                "\xFF", "\x80"}) {
      // The plain characters number 17 in every case, two eight-byte steps and one more. At offset
      // 0 the special comes before all of them, at 17 after all of them.
      const std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b');
      // The byte 0x01 is named separately because it is valid UTF-8 yet not allowed raw in a JSON
      // string.
      all.push_back({delta_line("0", text, tail), std::string_view(special) != "\x01" && is_valid_utf8(special)});
    }
  }
  for (const auto& c : all) {
    auto quick = quick_text_delta(c.line);
    EXPECT_EQ(quick.has_value(), c.quick) << c.line;
    // A line that is not UTF-8 reads as its decoded text does.
    if (!is_valid_utf8(c.line)) {
      // Declining is not enough for these lines: the fallback has to give the record that the same
      // line gives after its bad bytes are replaced.
      EXPECT_EQ(read_stream_line(c.line), read_stream_line(decode_utf8_lossy(c.line))) << c.line;
    }
    // Declined lines end here, as some of them, such as the cut one, aren't complete JSON and have
    // no tree to compare with.
    if (!quick) continue;
    // What the full reader makes of the same line.
    auto tree = parse_lenient(c.line);
    // ASSERT, because the tree is dereferenced right after this.
    ASSERT_TRUE(tree && tree->is_object()) << c.line;
    EXPECT_EQ(json_text_at(*tree, "type"), std::optional<std::string>("stream_event")) << c.line;
    auto record = stream_line_of(*tree);
    ASSERT_TRUE(std::holds_alternative<PartialLine>(record)) << c.line;
    EXPECT_EQ(std::get<PartialLine>(record).kind, PartialLine::Kind::text_delta) << c.line;
    EXPECT_EQ(*quick, std::get<PartialLine>(record).text) << c.line;
  }
}

// The one-scan reader of the two delta kinds makes the record the full
// reader makes of the same line: kind, text, block index and parent.
TEST(StreamRecord, QuickDeltasMakeTheFullReadersRecord) {
  // The tail is pasted in as it is and has to end with the outer closing brace.
  auto input_line = [](const std::string& index, const std::string& piece, const std::string& tail) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":)" + index +
           R"(,"delta":{"type":"input_json_delta","partial_json":")" + piece + R"("}})" + tail;
  };
  // Stops after the event's closing brace, so a case adds its own tail.
  const std::string text_head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})";
  struct Case {
    std::string line;
    bool quick;
    // The parent expected from the full reader, checked even where the quick one declines. Null, a
    // missing member, true and a number all count as "".
    const char* parent;
  } cases[] = {
      {input_line("3", R"({\"file_path\":\"/w/a\")", R"(,"session_id":"s","parent_tool_use_id":null,"uuid":"u"})"), true, ""},
      {input_line("0", "", R"(,"parent_tool_use_id":"toolu_9"})"), true, "toolu_9"},
      {input_line("1", R"(\u00e9\n)", R"(,"parent_tool_use_id":"p\u0031"})"), true, "p1"},
      // The last of two stands, as in the tree.
      {input_line("0", "x", R"(,"parent_tool_use_id":"a","parent_tool_use_id":null})"), true, ""},
      {input_line("0", "x", R"(,"parent_tool_use_id":null,"parent_tool_use_id":"b"})"), true, "b"},
      {input_line("0", "x", R"(,"parent_tool_use_id":true})"), true, ""},
      {input_line("999999999999999999", "big index", "}"), true, ""},
      {input_line("9999999999999999999", "too big for the scan", "}"), false, ""},
      {input_line("0", "number parent", R"(,"parent_tool_use_id":5})"), false, ""},
      {text_head + R"(,"parent_tool_use_id":"toolu_1"})", true, "toolu_1"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}}})",
       false, ""},
  };
  // The two long indexes sit on either side of a limit: eighteen nines fit a signed 64-bit
  // integer, nineteen don't, so the scan must leave the second one to the full reader.
  for (const auto& c : cases) {
    auto quick = quick_stream_delta(c.line);
    EXPECT_EQ(quick.has_value(), c.quick) << c.line;
    auto tree = parse_lenient(c.line);
    ASSERT_TRUE(tree) << c.line;
    auto record = stream_line_of(*tree);
    // Even the thinking delta, which the quick reader leaves, is a PartialLine for the full
    // reader, so the pointer must be set for every case.
    const auto* full = std::get_if<PartialLine>(&record);
    ASSERT_NE(full, nullptr) << c.line;
    EXPECT_EQ(full->parent, c.parent) << c.line;
    if (!quick) continue;
    EXPECT_EQ(quick->kind, full->kind) << c.line;
    EXPECT_EQ(quick->text, full->text) << c.line;
    // The index and the parent matter as much as the text: together they tell apart blocks of
    // different agents that share an index.
    EXPECT_EQ(quick->index, full->index) << c.line;
    EXPECT_EQ(quick->parent, full->parent) << c.line;
  }
}

// Each kind of line becomes its record, with what the host acts on taken
// out; the rest are nothing.
TEST(StreamRecord, LineKinds) {
  auto read = [](std::string_view text) { return read_stream_line(text); };
  auto init = read(R"({"type":"system","subtype":"init","session_id":"s1","mcp_servers":[{"name":"a"}]})");
  ASSERT_TRUE(std::holds_alternative<InitLine>(init));
  EXPECT_EQ(std::get<InitLine>(init).session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(std::get<InitLine>(init).mcp_servers, Json::parse(R"([{"name":"a"}])"));
  // A server list that isn't an array counts as absent.
  EXPECT_FALSE(std::get<InitLine>(read(R"({"type":"system","subtype":"init","mcp_servers":{}})")).mcp_servers);

  // A tool_use without id, name or input is still recorded, with an empty name and null input.
  // Neither tool_use block has text, so the failure text below ends in two spaces.
  auto assistant = std::get<AssistantLine>(read(
      R"({"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"slow"},{"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":"/a"}},{"type":"tool_use"}]}})"));
  ASSERT_EQ(assistant.tool_uses.size(), 2u);
  EXPECT_EQ(assistant.tool_uses[0].id, "t1");
  EXPECT_EQ(assistant.tool_uses[0].input, Json::parse(R"({"file_path":"/a"})"));
  EXPECT_EQ(assistant.tool_uses[1].name, "");
  EXPECT_TRUE(assistant.tool_uses[1].input.is_null());
  // Every block gives its text to the failure classifier, "" for one without.
  EXPECT_EQ(assistant.failure_text, std::optional<std::string>("rate_limit slow  "));

  // Only the two tool_result blocks are recorded, and the text block after them is passed over.
  auto user = std::get<UserLine>(read(
      R"({"type":"user","isReplay":true,"uuid":"u1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]},{"type":"tool_result","content":"plain"},{"type":"text","text":"no result"}]}})"));
  EXPECT_TRUE(user.replay);
  EXPECT_EQ(user.uuid, std::optional<std::string>("u1"));
  ASSERT_EQ(user.tool_results.size(), 2u);
  // The texts of the blocks are joined by line breaks. The image gives "", hence two breaks in a
  // row between a and b. Content that is a plain string, as in the second result, is taken
  // unchanged.
  EXPECT_EQ(user.tool_results[0].text, "a\n\nb");
  EXPECT_EQ(user.tool_results[1].tool_use_id, "");
  EXPECT_EQ(user.tool_results[1].text, "plain");

  auto result = std::get<ResultLine>(read(R"({"type":"result","subtype":"success","is_error":false,"result":"Done","total_cost_usd":0.5})"));
  EXPECT_EQ(dump_compact(result_event(result)), R"({"t":"result","ok":true,"text":"Done","costUsd":0.5})");
  EXPECT_FALSE(result.failure_text);

  // The usage members are read one by one: -1 doesn't fit an unsigned count and is left out, while
  // the 3 beside it is kept.
  auto task = std::get<TaskLine>(read(
      R"({"type":"system","subtype":"task_notification","task_id":"b1","status":"completed","summary":"","usage":{"total_tokens":3,"duration_ms":-1}})"));
  EXPECT_EQ(task.kind, TaskLine::Kind::notification);
  EXPECT_TRUE(task.counts);
  EXPECT_EQ(task.status, std::optional<std::string>("completed"));
  EXPECT_FALSE(task.summary);  // an empty text counts as absent
  ASSERT_TRUE(task.usage);
  EXPECT_EQ(task.usage->total_tokens, std::optional<std::uint64_t>(3));
  EXPECT_FALSE(task.usage->duration_ms);

  EXPECT_TRUE(std::get<ControlRequestLine>(read(R"({"type":"control_request","request_id":"1","request":{"subtype":"can_use_tool"}})")).can_use_tool);
  EXPECT_FALSE(std::get<ControlRequestLine>(read(R"({"type":"control_request","request":{"subtype":"hook_callback"}})")).can_use_tool);
  EXPECT_TRUE(std::holds_alternative<ControlCancelLine>(read(R"({"type":"control_cancel_request","request_id":"1"})")));
  EXPECT_TRUE(std::holds_alternative<ControlResponseLine>(read(R"({"type":"control_response","response":{}})")));
  // Here a value that isn't an array becomes an empty list, unlike the servers of an init line,
  // which become absent.
  EXPECT_EQ(std::get<BackgroundTasksLine>(read(R"({"type":"system","subtype":"background_tasks_changed","tasks":{}})")).tasks,
            Json::array());
  // A 403 is enough by itself, with no error text, while 529 is a retry without an authentication
  // failure.
  EXPECT_TRUE(std::get<RetryLine>(read(R"({"type":"system","subtype":"api_retry","error_status":403})")).auth_failure);
  EXPECT_FALSE(std::get<RetryLine>(read(R"({"type":"system","subtype":"api_retry","error_status":529})")).auth_failure);
  auto lifecycle = std::get<CommandLifecycleLine>(read(R"({"type":"command_lifecycle","state":"started","command_uuid":"c1"})"));
  EXPECT_TRUE(lifecycle.started);
  EXPECT_EQ(lifecycle.command_uuid, std::optional<std::string>("c1"));

  // Unknown types, a type that isn't a string, JSON that isn't an object and text that isn't JSON
  // must all give the empty record without throwing.
  for (const char* nothing : {R"({"type":"system","subtype":"status"})", R"({"type":"new_kind"})", R"({"type":7})", "[1]",
                              "\"text\"", "not json", ""})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read(nothing))) << nothing;
}

}  // namespace
}  // namespace ax
