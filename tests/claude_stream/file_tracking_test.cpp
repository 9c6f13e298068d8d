/*
 * Feeds stream lines one by one into a tracker and looks at what reaches a recording sink: edits,
 * shell checks and snapshots. The tracker carries state from line to line, so the order of the
 * feeds matters: a block is started, filled by deltas and then stopped. The same tool use can also
 * come whole in an assistant line, and subagents send blocks whose indexes overlap with the main
 * ones.
 */
#include "claude_stream/file_tracking.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// Takes the same two steps for each line: read it into a record, then let the tracker act on that
// record.
void feed(StreamToolTracking& t, FileTouchSink& sink, std::string_view text) { track_stream_line(t, sink, read_stream_line(text)); }

TEST(FileTracking, EditStreamedInThreeDeltasIsCopiedOnce) {
  StreamToolTracking t;
  RecordingTouchSink sink;
  feed(t, sink, R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"e1","name":"Edit"}}})");
  // The backslashes are literal here, since each piece lands inside a JSON string. Decoded and
  // joined, the three give {"file_path":"/w/a.txt","old_string":"a"}.
  for (const char* piece : {R"({\"file_path\":)", R"(\"/w/a.txt\",)", R"(\"old_string\":\"a\"})"})
    feed(t, sink, std::string(R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")") +
                      piece + R"("}}})");
  // The input is complete only at the block's stop, so the deltas alone must report nothing.
  EXPECT_EQ(sink.edit_calls(), 0);
  feed(t, sink, R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})");
  // Repeats e1 without old_string. The sink is called a second time but still holds one edit, with
  // the input from the first call.
  feed(t, sink, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e1","name":"Edit","input":{"file_path":"/w/a.txt"}}]}})");
  auto edits = sink.edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].input["file_path"], "/w/a.txt");
  EXPECT_EQ(edits[0].input["old_string"], "a");
  EXPECT_EQ(sink.edit_calls(), 2);
}

TEST(FileTracking, BashResultsTriggerTheShellCheck) {
  StreamToolTracking t;
  RecordingTouchSink sink;
  feed(t, sink, R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"b1","name":"Bash"}}})");
  EXPECT_TRUE(t.open_shells.contains("b1"));
  // A replayed result must not trigger a check, nor close b1, which the next line still needs to
  // find open.
  feed(t, sink, R"({"type":"user","isReplay":true,"message":{"content":[{"type":"tool_result","tool_use_id":"b1"}]}})");
  EXPECT_TRUE(sink.shell_checks().empty());
  // Only b1 was opened as a shell, so the unknown id zz is left out of the check.
  feed(t, sink, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1"},{"type":"tool_result","tool_use_id":"zz"}]}})");
  ASSERT_EQ(sink.shell_checks().size(), 1u);
  EXPECT_EQ(sink.shell_checks()[0], std::vector<std::string>{"b1"});
  feed(t, sink, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b2","name":"Bash"},{"type":"tool_use","name":"Bash"}]}})");
  EXPECT_TRUE(t.open_shells.contains("b2"));
  // One entry means that b1 was removed by its result and that the Bash use without an id was
  // never added.
  EXPECT_EQ(t.open_shells.size(), 1u);
  feed(t, sink, R"({"type":"system","subtype":"init","session_id":"s"})");
  EXPECT_EQ(sink.snapshots(), 1);
}

TEST(FileTracking, SubagentBlocksStayApart) {
  StreamToolTracking t;
  RecordingTouchSink sink;
  feed(t, sink, R"({"type":"stream_event","parent_tool_use_id":"agent1","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"w1","name":"Write"}}})");
  feed(t, sink, R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"w2","name":"Write"}}})");
  // Both blocks have index 0 and differ only in their parent. This message_start has no parent, so
  // it drops w2 and leaves agent1's w1 open.
  feed(t, sink, R"({"type":"stream_event","event":{"type":"message_start"}})");
  EXPECT_EQ(t.blocks.size(), 1u);
  feed(t, sink, R"({"type":"stream_event","parent_tool_use_id":"agent1","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"/w/b\"}"}}})");
  feed(t, sink, R"({"type":"stream_event","parent_tool_use_id":"agent1","event":{"type":"content_block_stop","index":0}})");
  ASSERT_EQ(sink.edits().size(), 1u);
  EXPECT_EQ(sink.edits()[0].id, "w1");
  // A broken streamed input is dropped.
  feed(t, sink, R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"w3","name":"Write"}}})");
  feed(t, sink, R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"fi"}}})");
  feed(t, sink, R"({"type":"stream_event","event":{"type":"content_block_stop","index":2}})");
  // The streamed text {"fi is not complete JSON, so the count stays at the one edit from w1.
  EXPECT_EQ(sink.edits().size(), 1u);
}

}  // namespace
}  // namespace ax
