#include "transcripts/transcript_follow.hpp"

#include <fstream>

#include <fmt/format.h>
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

// A line longer than a line may be, written over several passes: it is
// passed over as it comes (the pass holds at most the line's bound of it),
// the lines around it come, and what the feed has handed on ends before it
// until it is over.
TEST(TranscriptFollow, ALinePastTheBoundIsPassedOverAsItComes) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  FollowState state{file, 0, {}};
  append(file, "{\"a\":1}\n{\"long\":\"");
  ASSERT_EQ(follow_pass(state).size(), 1u);
  const std::uint64_t before_it = followed_to(state);
  const std::string part(kTranscriptLineBound.max_bytes / 2, 'x');
  for (int i = 0; i < 3; ++i) {
    append(file, part);
    EXPECT_TRUE(follow_pass(state).empty());
    EXPECT_LE(state.pending.size(), kTranscriptLineBound.max_bytes);
    EXPECT_EQ(followed_to(state), before_it);
  }
  EXPECT_TRUE(state.passing_over);
  append(file, "\"}\n{\"b\":2}\n");
  auto after = follow_pass(state);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["b"], 2);
  EXPECT_FALSE(state.passing_over);
  EXPECT_EQ(followed_to(state), std::filesystem::file_size(file));
}

// The batch texts of one subscriber, as they arrive.
struct Received {
  std::shared_ptr<AsyncQueue<SharedText>> texts;
  TranscriptBatchSink sink() {
    return [q = texts](const SharedText& t) { q->push(t); };
  }
};

std::string uuids(const std::vector<Json>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.value("uuid", "?") + " ";
  return out;
}

std::string user_line(std::string_view uuid) {
  return fmt::format(R"({{"type":"user","uuid":"{}","message":{{"content":"hi"}}}})", uuid) + "\n";
}

// Renders a batch as the uuids of its entries.
std::shared_ptr<TranscriptFeeds> uuid_feeds(boost::asio::any_io_executor ex) {
  return std::make_shared<TranscriptFeeds>(
      ex, [](const std::vector<Json>& entries) { return uuids(entries); }, std::chrono::milliseconds(20));
}

TEST(TranscriptFeeds, ScreensOfOneFileShareEachBatchAndMissNoLine) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  // A line still being written when the first screen joins: it is not in
  // the history and arrives whole once finished.
  append(file, user_line("a") + R"({"type":"user","uuid":"b","mess)");
  struct Seen {
    std::string first_history, second_history, first, second;
    bool same_text = false;
    std::size_t feeds_while_open = 0, feeds_after = 0;
  };
  auto seen = test::run_task([&]() -> Task<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto feeds = uuid_feeds(ex);
    Seen out;
    Received one{std::make_shared<AsyncQueue<SharedText>>(ex)};
    Received two{std::make_shared<AsyncQueue<SharedText>>(ex)};
    auto joined_one = co_await run_blocking([&] { return feeds->join(file, one.sink()); });
    out.first_history = uuids(joined_one.history.entries);
    append(file, R"(age":{"content":"x"}})" "\n");
    auto batch = co_await one.texts->pop(std::chrono::seconds(20));
    if (batch.value) out.first += **batch.value;
    // The second screen joins after that batch: it has "b" in its history.
    auto joined_two = co_await run_blocking([&] { return feeds->join(file, two.sink()); });
    out.second_history = uuids(joined_two.history.entries);
    append(file, user_line("c"));
    auto c1 = co_await one.texts->pop(std::chrono::seconds(20));
    auto c2 = co_await two.texts->pop(std::chrono::seconds(20));
    if (c1.value) out.first += **c1.value;
    if (c2.value) out.second += **c2.value;
    out.same_text = c1.value && c2.value && c1.value->get() == c2.value->get();
    out.feeds_while_open = feeds->feed_count();
    joined_one.subscription.leave();
    joined_two.subscription.leave();
    out.feeds_after = feeds->feed_count();
    co_return out;
  }());
  EXPECT_EQ(seen.first_history, "a ");
  EXPECT_EQ(seen.first, "b c ");
  EXPECT_EQ(seen.second_history, "a b ");
  EXPECT_EQ(seen.second, "c ");
  EXPECT_TRUE(seen.same_text);  // one text for both sockets
  EXPECT_EQ(seen.feeds_while_open, 1u);
  EXPECT_EQ(seen.feeds_after, 0u);
}

TEST(TranscriptFeeds, ALeftSubscriptionGetsNothingMore) {
  test::TempDir dir;
  auto file = dir / "t.jsonl";
  append(file, user_line("a"));
  auto got = test::run_task([&]() -> Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto feeds = uuid_feeds(ex);
    Received stays{std::make_shared<AsyncQueue<SharedText>>(ex)};
    Received goes{std::make_shared<AsyncQueue<SharedText>>(ex)};
    auto kept = co_await run_blocking([&] { return feeds->join(file, stays.sink()); });
    auto left = co_await run_blocking([&] { return feeds->join(file, goes.sink()); });
    left.subscription.leave();
    append(file, user_line("b"));
    auto b = co_await stays.texts->pop(std::chrono::seconds(20));
    auto none = co_await goes.texts->pop(std::chrono::milliseconds(300));
    co_return (b.value ? **b.value : std::string("-")) + (none.value ? "delivered" : "");
  }());
  EXPECT_EQ(got, "b ");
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
