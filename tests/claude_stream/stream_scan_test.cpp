/*
 * Holds the scanning reader, scan_stream_line, to the full reader, which builds a JSON tree first.
 * The scan either returns a record or leaves the line, and read_stream_line must give the full
 * reader's record in both cases. Written lines fix which kinds the scan takes, and recorded output
 * then checks the agreement on real lines. Comparing whole records means that a field read
 * differently by the scan fails the test.
 */
#include "claude_stream/stream_scan.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace ax {
namespace {

// The record the full reader makes of a line.
StreamLine full_record(std::string_view line) {
  // The reference for the comparisons below. Text that doesn't parse gives a default StreamLine,
  // the same empty record as a line with nothing to act on.
  auto tree = parse_lenient(line);
  return tree ? stream_line_of(std::move(*tree)) : StreamLine{};
}

// The event is pasted in as raw JSON. A tail passed in place of the default must start with a
// comma, or with the brace that closes the outer object.
std::string event_line(const std::string& event, const std::string& tail = R"(,"session_id":"s"})") {
  return R"({"type":"stream_event","event":)" + event + tail;
}

// What the scan takes, it reads as the full reader does; what it leaves,
// the full reader reads.
TEST(StreamScan, TakesTheCommonKindsAndReadsThemAsTheFullReader) {
  // Balanced brackets 200 levels deep: valid JSON, but deeper than the scan goes, so the line is
  // left to the full reader.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string line;
    // Says whether the scan gives an answer, not whether the line means anything: [1], 42 and a
    // line without a type are taken and give the empty record. Assistant lines are taken when they
    // hold only text or thinking, and left once there is a tool use or a string as error. Lines of
    // type init, api_retry, result and control_request are left as well.
    bool scanned;
  } cases[] = {
      {event_line(R"({"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":3}}})"), true},
      {event_line(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"), true},
      {event_line(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"Edit","input":{}}})"),
       true},
      {event_line(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":7}})"), true},
      {event_line(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"), true},
      {event_line(R"({"type":"content_block_stop","index":4})"), true},
      {event_line(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"), true},
      {event_line(R"({"type":"message_stop"})"), true},
      // Members in another order, spaces, escapes: no longer the quick shape.
      {R"({ "event" : {"delta":{"text":"a\u00e9\n","type":"text_delta"},"type":"content_block_delta","index":2}, "type":"stream_event" })",
       true},
      {event_line(R"({"type":"content_block_delta","index":3,"delta":{"partial_json":"{\"a\"","type":"input_json_delta"}})"), true},
      {event_line(R"({"type":"content_block_delta","index":-3,"delta":{"type":"text_delta","text":"x"}})"), true},
      {event_line(R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"x"}})"), true},
      {event_line(R"({"type":"content_block_delta","index":"2","delta":{"type":"text_delta","text":"x"}})"), true},
      {event_line(R"({"type":"content_block_delta","index":9223372036854775807,"delta":{"type":"text_delta"}})"), true},
      {event_line(R"({"type":"content_block_delta","index":9223372036854775808,"delta":{"type":"text_delta","text":""}})"),
       true},
      {event_line(R"({"type":"content_block_delta","delta":[1]})"), true},
      {event_line(R"({"type":"content_block_start","index":0})"), true},
      {event_line("[1]"), true},
      {event_line(R"({"type":"message_stop"})", R"(,"parent_tool_use_id":"toolu_2"})"), true},
      {event_line(R"({"type":"message_stop"})", R"(,"parent_tool_use_id":5})"), true},
      // The last of duplicate members stands.
      {R"({"type":"user","type":"stream_event","event":{"type":"message_stop"},"event":{"type":"message_start"}})", true},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"index":2,"delta":{"type":"text_delta","text":"a","text":"b"}}})",
       true},
      {R"({"ty\u0070e":"stream_event","event":{"type":"content_block_stop"}})", true},
      {R"({"type":"user","isReplay":true,"uuid":"u1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"},7]},{"type":"tool_result","content":"plain"},{"type":"tool_result","content":{"a":1}},{"type":"text","text":"no result"}]}})",
       true},
      {R"({"type":"user","isReplay":"true","uuid":5,"message":{"role":"user","content":"a prompt"}})", true},
      {R"({"type":"user","message":[1]})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"an answer"},{"type":"thinking","thinking":"t"}]},"error":3})",
       true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
       false},
      {R"({"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"slow"}]}})", false},
      {R"({"type":"command_lifecycle","state":"started","command_uuid":"c1"})", true},
      {R"({"type":"command_lifecycle","state":"queued","command_uuid":3})", true},
      {R"({"type":"system","subtype":"status","n":4})", true},
      {R"({"type":"system"})", true},
      {R"({"type":"system","subtype":"init","session_id":"s1","mcp_servers":[]})", false},
      {R"({"type":"system","subtype":"api_retry","error_status":403})", false},
      {R"({"type":"result","subtype":"success","result":"Done"})", false},
      {R"({"type":"control_request","request":{"subtype":"can_use_tool"}})", false},
      {R"({"type":"rate_limit_event","info":{}})", true},
      {R"({"type":7})", true},
      {R"({"no_type":true})", true},
      {"[1]", true},
      {"\"text\"", true},
      {"42", true},
      // Left to the full reader: what simdjson refuses, and text that is
      // not JSON at all.
      {R"({"type":"user","uuid":"u","n":18446744073709551616})", false},
      {R"({"type":"user","n":1e400})", false},
      {R"({"type":"user","deep":)" + nested + "}", false},
      {R"({"type":"user"} trailing)", false},
      {"not json", false},
      {"", false},
  };
  // The odd indexes (-3, 1.5, "2" and 9223372036854775808, one past the signed 64-bit maximum) are
  // taken by the scan, so its handling of them has to match the tree's exactly. The same goes for
  // duplicate members, where the later one wins: an index of 1 and then 2 reads as 2.
  for (const auto& c : cases) {
    auto scanned = scan_stream_line(c.line);
    EXPECT_EQ(scanned.has_value(), c.scanned) << c.line;
    if (scanned) {
      EXPECT_EQ(*scanned, full_record(c.line)) << c.line;
    }
    // Either way the line's record is the full reader's.
    EXPECT_EQ(read_stream_line(c.line), full_record(c.line)) << c.line;
  }
}

// The recorded output of the real claude: every line the scan takes reads
// as the full reader reads it, and it takes every user line.
TEST(StreamScan, RecordedLinesReadAsTheFullReader) {
  // The build has to define AX_RECORDINGS_DIR as an existing directory, as the iterator throws if
  // it can't open it. Subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(AX_RECORDINGS_DIR)) {
    if (entry.path().extension() != ".jsonl") continue;
    // Binary mode keeps the bytes as recorded, without any translation of line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    // getline removes the line break, so the readers get the bare line.
    for (std::string line; std::getline(in, line);) {
      auto scanned = scan_stream_line(line);
      // Recognised by its first bytes and not by either reader, so the check doesn't depend on the
      // code under test. User lines must not fall back to the tree.
      if (line.starts_with(R"({"type":"user")")) {
        EXPECT_TRUE(scanned) << line;
      }
      // Other kinds may be left by the scan, and such a line is not compared here.
      if (scanned) {
        EXPECT_EQ(*scanned, full_record(line)) << line;
      }
    }
  }
}

}  // namespace
}  // namespace ax
