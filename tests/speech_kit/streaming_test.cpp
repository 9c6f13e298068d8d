// Streaming recordings over the stand-in recognisers: the live text's
// assignment to segments, late text, the writer thread and finish.
#include "speech_kit/streaming.hpp"

#include <future>

#include <gtest/gtest.h>

#include "speech_kit/catalogue.hpp"
#include "speech_models.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

using ax::test::TempDir;
using namespace std::chrono_literals;

struct StreamingEngine : StandInEngine {
  StreamingEngine() : StandInEngine(true) {}
  std::unique_ptr<Recording> open(bool writer = true) {
    auto r = writer ? engine->start_recording()
                    : start_streaming_recording_without_writer(engine, *engine->streaming_part(), {});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }
};

// Text and state side by side, so one comparison checks the number, order and state of the parts
// together.
std::vector<std::pair<std::string, TextPart::State>> shown(const Recording& r) {
  std::vector<std::pair<std::string, TextPart::State>> out;
  for (const TextPart& p : r.parts()) out.emplace_back(p.text, p.state);
  return out;
}

constexpr auto kWriting = TextPart::State::Writing;
constexpr auto kFinal = TextPart::State::Final;
constexpr auto kLive = TextPart::State::Live;

TEST(StreamingRecording, ChangedEarlierWordsPullTheNextSegmentsTextBack) {
  StreamingEngine e;
  auto r = e.open(false);
  EXPECT_TRUE(r->is_streaming());
  // 0.6 s of words with no pause: nothing is cut, and the text stays live.
  ASSERT_TRUE(r->push_piece(joined_sound({said(1, 0.3), said(2, 0.3)})));
  EXPECT_EQ(shown(*r), (std::vector<std::pair<std::string, TextPart::State>>{{"alpha bravo", kLive}}));
  // 0.7 s of silence is enough to cut the segment, which then waits to be written.
  auto cut = r->push_piece(said(0, 0.7));
  ASSERT_TRUE(cut);
  EXPECT_EQ(shown(*r), (std::vector<std::pair<std::string, TextPart::State>>{{"alpha bravo", kWriting}}));
  // Nothing has been written yet, so nothing is settled and the whole text is still partial.
  EXPECT_EQ(cut->settled, "");
  EXPECT_EQ(cut->partial, "alpha bravo");
  EXPECT_GT(cut->quiet, 0.0f);

  // The recogniser changes its mind about "bravo" while "charlie" is said.
  ASSERT_TRUE(r->push_piece(joined_sound({said(26, 0.3), said(3, 0.3)})));
  // The live text now shares only "alpha " with what the first segment took. The second segment's
  // text therefore starts at byte 6, giving "fixed charlie", while the first keeps the "alpha
  // bravo" it was cut with.
  ASSERT_TRUE(r->push_piece(said(0, 0.7)));
  EXPECT_EQ(shown(*r), (std::vector<std::pair<std::string, TextPart::State>>{{"alpha bravo", kWriting},
                                                                               {"fixed charlie", kWriting}}));

  // Without a writer thread everything is written at finish.
  EXPECT_EQ(e.script->decodes().size(), 0u);
  auto done = r->finish_with_comparisons();
  ASSERT_TRUE(done);
  // The final text comes from decoding each segment's sound again, so the live text's "fixed" is
  // not in it; the comparisons keep both versions.
  EXPECT_EQ(done->text, "Alpha bravo. Charlie.");
  EXPECT_EQ(done->segments, 2u);
  ASSERT_EQ(done->comparisons.size(), 2u);
  EXPECT_EQ(done->comparisons[0].offline, "Alpha bravo.");
  EXPECT_EQ(done->comparisons[0].streaming, "alpha bravo");
  EXPECT_EQ(done->comparisons[1].streaming, "fixed charlie");
  EXPECT_EQ(done->comparisons[1].id, 1);
}

// Runs the same sounds twice, with the live text arriving before and after the segment has been
// written.
TEST(StreamingRecording, LateTextJoinsTheLastSegmentUntilItIsWritten) {
  for (bool written : {false, true}) {
    StreamingEngine e;
    e.script->stream_lag = 32000;  // the live text comes 2 s late
    auto r = e.open(written);
    ASSERT_TRUE(r->push_piece(said(1, 0.5)));
    ASSERT_TRUE(r->push_piece(said(0, 0.7)));
    ASSERT_EQ(r->parts().size(), 1u) << "the pause cuts a segment before its text arrives";
    if (written) {
      // An empty piece adds no sound; pushing it again and again lets the recording take in the
      // writer's result.
      ASSERT_TRUE(ax::test::poll_until([&] {
        (void)r->push_piece({});
        return r->parts()[0].state == kFinal;
      }));
    }
    // These two seconds bring the sound to 3.2 s, past the lag of 2 s, so "alpha" now arrives.
    ASSERT_TRUE(r->push_piece(said(0, 1.0)));
    ASSERT_TRUE(r->push_piece(said(0, 1.0)));
    if (written)
      EXPECT_EQ(shown(*r), (std::vector<std::pair<std::string, TextPart::State>>{{"Alpha.", kFinal}}));
    else
      EXPECT_EQ(shown(*r), (std::vector<std::pair<std::string, TextPart::State>>{{"alpha", kWriting}}));
    auto done = r->finish_with_comparisons();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->text, "Alpha.");
    ASSERT_EQ(done->comparisons.size(), 1u);
    // Once a segment is final, late text is dropped, so its streaming side stays empty.
    EXPECT_EQ(done->comparisons[0].streaming, written ? "" : "alpha");
  }
}

TEST(StreamingRecording, FinishWaitsForTheWriterThread) {
  StreamingEngine e;
  e.script->decode_ms = 300;
  auto r = e.open();
  auto piece = r->push_piece(joined_sound({said(1, 0.5), said(0, 0.7), said(2, 0.5), said(0, 0.7)}));
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->written, 0u) << "a piece is answered before its segments are written";
  auto done = r->finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "Alpha. Bravo.");
  EXPECT_EQ(done->segments, 2u);
  // Two segments take two decodes each, and they run one at a time.
  EXPECT_EQ(e.script->decodes().size(), 4u);
  EXPECT_EQ(e.script->most_running.load(), 1);
}

TEST(StreamingRecording, AWriterThatFailedDoesNotHangFinish) {
  StreamingEngine e;
  e.script->throw_decodes = 1;
  auto r = e.open();
  ASSERT_TRUE(r->push_piece(joined_sound({said(1, 0.5), said(0, 0.7)})));
  // The decode that throws must have started before more sound comes, so the second segment meets
  // a writer that has already met its failure.
  ASSERT_TRUE(ax::test::poll_until([&] { return e.script->decodes().size() >= 1; }));
  ASSERT_TRUE(r->push_piece(joined_sound({said(2, 0.5), said(0, 0.7)})));
  // Finish runs on its own thread so that the wait for it can be bounded. The text must still hold
  // both segments, the failed one included.
  auto finishing = std::async(std::launch::async, [&] { return r->finish(); });
  ASSERT_EQ(finishing.wait_for(60s), std::future_status::ready) << "finish hangs";
  auto done = finishing.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "Alpha. Bravo.");
}

TEST(StreamingRecording, APieceOverTheLimitIsRefusedAndTheRecordingGoesOn) {
  StreamingEngine e;
  auto r = e.open();
  // 183 s is still taken although the message speaks of 3 minutes; 0.01 s more, 160 samples, is
  // refused whole.
  ASSERT_TRUE(r->push_piece(said(0, 183.0)));
  auto over = r->push_piece(said(1, 0.01));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "keep a recording under 3 minutes");
  EXPECT_FLOAT_EQ(r->seconds(), 183.0f) << "the refused piece is not kept";
  auto done = r->finish();
  ASSERT_TRUE(done);
  EXPECT_FLOAT_EQ(done->seconds, 183.0f);
}

TEST(StreamingRecording, DroppingAnUnfinishedRecordingCancelsItsWriter) {
  StreamingEngine e;
  e.script->decode_ms = 500;
  {
    // The inner block destroys the recording right after the push, with two segments handed over
    // and neither waited for.
    auto r = e.open();
    ASSERT_TRUE(r->push_piece(joined_sound({said(1, 0.5), said(0, 0.7), said(2, 0.5), said(0, 0.7)})));
  }
  // The job in hand may finish; the queued one is dropped.
  std::this_thread::sleep_for(1500ms);
  // 1.5 s leaves room for three decodes of 500 ms in a row, so a queued segment that was not
  // dropped would have time to show. None at all is also fine, if the drop came first.
  EXPECT_LE(e.script->fire_red_decodes(), 1);
}

// Lengths are in bytes: "alpha " gives 6, and the shared 你 gives 3, its whole UTF-8 form.
TEST(StreamingRecording, CommonPrefixNeverCutsACharacter) {
  EXPECT_EQ(common_prefix_bytes("alpha bravo", "alpha fixed"), 6u);
  EXPECT_EQ(common_prefix_bytes("你好", "你们"), 3u);
  EXPECT_EQ(common_prefix_bytes("", "x"), 0u);
  EXPECT_EQ(common_prefix_bytes("abc", "abc"), 3u);
}

}  // namespace
}  // namespace ax::speech
