#include "transcripts/transcript_follow.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/async_queue.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

void append(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

TEST(TranscriptFollow, PassesKeepUnfinishedLinesAndRestartAfterShrink) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  FollowState state{file, 0, {}};
  EXPECT_TRUE(follow_pass(state).empty());  // no file yet

  append(file, "{\"a\":1}\n{\"b\":");
  auto first = follow_pass(state);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(follow_pass(state).empty());  // the half line waits
  append(file, "2}\n");
  auto second = follow_pass(state);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["b"], 2);

  test::write_text(file, "{\"c\":3}\n");  // shorter: read again from the top
  auto again = follow_pass(state);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["c"], 3);
}

TEST(TranscriptFollow, TaskDeliversALineWrittenInTwoPartsOnce) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  append(file, "{\"old\":true}\n");
  auto got = test::run_task([&]() -> Task<std::vector<Json>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto batches = std::make_shared<AsyncQueue<std::vector<Json>>>(ex);
    auto follower = TranscriptFollower::start(ex, file, std::filesystem::file_size(file),
                                              [batches](std::vector<Json> b) { batches->push(std::move(b)); },
                                              std::chrono::milliseconds(20));
    append(file, "{\"n\":");
    co_await sleep_for(std::chrono::milliseconds(100));
    append(file, "1}\n");
    std::vector<Json> all;
    auto first = co_await batches->pop(std::chrono::seconds(10));
    if (first.value) all = *first.value;
    // Nothing more arrives.
    auto more = co_await batches->pop(std::chrono::milliseconds(200));
    if (more.value) all.insert(all.end(), more.value->begin(), more.value->end());
    follower->stop();
    co_await sleep_for(std::chrono::milliseconds(50));
    co_return all;
  }());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["n"], 1);
}

TEST(TranscriptFollow, FileIdentityChangesWithARename) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  test::write_text(file, "a\n");
  auto before = transcript_file_id(file);
  ASSERT_TRUE(before);
  test::write_text(dir / "new", "b\n");
  std::filesystem::rename(dir / "new", file);
  auto after = transcript_file_id(file);
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);
  EXPECT_FALSE(transcript_file_id(dir / "missing"));
}

}  // namespace
}  // namespace ax
