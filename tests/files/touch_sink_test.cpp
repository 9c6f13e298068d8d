#include "files/touch_sink.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "files/touch_records.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

// Waits (generously) until the folder has `count` records.
std::vector<Record> records_when(const fs::path& records, const fs::path& work, std::size_t count) {
  for (int i = 0; i < 3000 && read_records(records, work).value().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return read_records(records, work).value();
}

Json line(std::string_view text) { return Json::parse(text); }

// The lines `claude` writes for one turn, fed through the stream's tracking
// into the folder's tracker: an Edit announced block by block and repeated
// in the full message, then a Bash command that creates one file and
// deletes another.
TEST(TrackerTouchSink, StreamLinesOfATurnBecomeRecords) {
  Folder work;
  test::TempDir data;
  auto records = data / "files";
  work.write("src/app.txt", "before the edit");
  work.write("old.txt", "to be deleted");
  TrackerTouchSink sink(make_touch_tracker(records, work.path()));
  StreamToolTracking tracking;
  auto feed = [&](std::string_view text) { track_stream_line(tracking, sink, stream_line_of(line(text))); };

  feed(R"({"type":"system","subtype":"init","session_id":"s1","cwd":"/w"})");
  // The baseline is taken on the pool; the shell check below waits for the
  // same mutex, but give the snapshot its head start.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(sink.tracker()->baseline_mu);
      if (sink.tracker()->baseline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string app = (work / "src/app.txt").string();
  feed(R"({"type":"stream_event","event":{"type":"content_block_start","index":1,)"
       R"("content_block":{"type":"tool_use","id":"toolu_edit","name":"Edit","input":{}}}})");
  Json delta = {{"type", "stream_event"},
                {"event",
                 {{"type", "content_block_delta"},
                  {"index", 1},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", Json{{"file_path", app}}.dump()}}}}}};
  track_stream_line(tracking, sink, stream_line_of(delta));
  feed(R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})");
  Json full = {{"type", "assistant"},
               {"message",
                {{"content", Json::array({{{"type", "tool_use"},
                                           {"id", "toolu_edit"},
                                           {"name", "Edit"},
                                           {"input", {{"file_path", app}}}}})}}}};
  track_stream_line(tracking, sink, stream_line_of(full));
  work.write("src/app.txt", "after the edit");

  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_sh","name":"Bash",)"
       R"("input":{"command":"touch new.txt && rm old.txt"}}]}})");
  work.write("new.txt", "");
  std::filesystem::remove(work / "old.txt");
  feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_sh","content":""}]}})");

  auto got = records_when(records, work.path(), 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].tool, "toolu_edit");
  EXPECT_EQ(got[0].kind, "edit");
  EXPECT_EQ(got[0].path, "src/app.txt");
  ASSERT_TRUE(got[0].copy);
  EXPECT_EQ(test::read_text(blobs_folder(records) / *got[0].copy), "before the edit");
  std::vector<std::pair<std::string, std::string>> shell;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tool, "toolu_sh");
    shell.emplace_back(got[i].path, got[i].change.value_or(""));
  }
  EXPECT_EQ(shell, (std::vector<std::pair<std::string, std::string>>{
                       {"new.txt", "added"}, {"old.txt", "deleted"}, {"src/app.txt", "modified"}}));
}

}  // namespace
}  // namespace ax::files
