// The recognition engine over the stand-in recognisers: whole clips, the
// decode lock's waiting, the length limit, offline recordings with their
// partial text, parts and quiet, the loader's texts; and the real Silero
// detector of the speech library over spoken clips.
#include "speech_kit/engine.hpp"

#include <stdlib.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "speech_kit/catalogue.hpp"
#include "speech_kit/fake_recognisers.hpp"
#include "speech_kit/sherpa_library.hpp"
#include "speech_models.hpp"
#include "support/speech_clips.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

using ax::test::TempDir;
using namespace std::chrono_literals;

using Loaded = StandInEngine;

// In these clips 1, 2 and 3 stand for the words alpha, bravo and charlie, 25 for a Chinese word
// and 0 for silence. Alpha and bravo follow each other without a pause and share one segment; each
// second of silence ends one, which makes three.
TEST(SpeechEngine, AClipIsCutAtPausesAndEachSegmentWrittenWithEnglishPreferred) {
  Loaded l;
  auto clip = joined_sound({said(1, 0.4), said(2, 0.3), said(0, 1.0), said(25, 0.5), said(0, 1.0), said(3, 0.4)});
  auto result = l.engine->transcribe(clip);
  ASSERT_TRUE(result) << result.error().message();
  // The Chinese segment keeps the first recogniser's text; English ones take
  // the second's.
  EXPECT_EQ(result->text, "Alpha bravo.你好Charlie.");
  EXPECT_EQ(result->segments, 3u);
  EXPECT_FLOAT_EQ(result->seconds, static_cast<float>(clip.size()) / 16000.0f);
  int english = 0;
  for (const auto& d : l.script->decodes()) english += d.english ? 1 : 0;
  // The English recogniser ran for two of the three segments; the Chinese one was not sent to it.
  EXPECT_EQ(english, 2);
}

TEST(SpeechEngine, SilenceGivesNoSegmentsAndAnEmptyText) {
  Loaded l;
  auto result = l.engine->transcribe(said(0, 3.0));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->segments, 0u);
  // Without a segment no recogniser is called at all.
  EXPECT_EQ(l.script->decodes().size(), 0u);
}

TEST(SpeechEngine, WhileADecodeRunsTwoCallersWaitAndAThirdIsBusy) {
  Loaded l;
  // Long enough for the three later callers to arrive while the first decode is still running.
  l.script->decode_ms = 1000;
  auto clip = joined_sound({said(1, 0.5), said(0, 0.7)});
  auto first = std::async(std::launch::async, [&] { return l.engine->transcribe(clip); });
  // The others may start only when the first caller is really decoding. Otherwise they could get
  // ahead of it and the counts below would change.
  ASSERT_TRUE(ax::test::poll_until([&] { return l.script->running.load() == 1; }));
  std::vector<std::future<std::expected<TranscribeResult, EngineError>>> others;
  for (int i = 0; i < 3; ++i)
    others.push_back(std::async(std::launch::async, [&] { return l.engine->transcribe(clip); }));
  // Which of the three is turned away depends on the threads' timing, so the outcomes are counted
  // and not tied to one caller.
  int busy = 0, written = 0;
  for (auto& f : others) {
    auto r = f.get();
    if (r) {
      EXPECT_EQ(r->text, "Alpha.");
      ++written;
    } else {
      EXPECT_EQ(r.error().message(), "the computer is busy writing other recordings down");
      ++busy;
    }
  }
  EXPECT_TRUE(first.get());
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(written, 2);
  // The callers that waited decode one after another.
  EXPECT_EQ(l.script->most_running.load(), 1) << "offline decodes ran side by side";
}

TEST(SpeechEngine, TheLengthLimitAllowsThreeSecondsOver) {
  Loaded l;  // a limit of 180 s
  // 183 s at 16000 samples a second are 2928000 samples, which is still allowed. The single sample
  // added below is already too much.
  std::vector<std::int16_t> at_limit(183 * 16000, 0);
  EXPECT_TRUE(l.engine->transcribe(at_limit));
  at_limit.push_back(0);
  auto over = l.engine->transcribe(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "keep a recording under 3 minutes");

  auto recording = l.engine->start_recording();
  ASSERT_TRUE(recording);
  // 183 s pass here as well. The next second brings the total to 184 s and is refused, although it
  // is still counted.
  EXPECT_TRUE((*recording)->push_piece(std::vector<std::int16_t>(183 * 16000, 0)));
  auto piece = (*recording)->push_piece(std::vector<std::int16_t>(16000, 0));
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().kind, EngineError::Kind::TooLong);
  EXPECT_FLOAT_EQ((*recording)->seconds(), 184.0f) << "the piece that crossed the limit is kept";
  // Pieces after it are refused without being kept.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*recording)->push_piece(std::vector<std::int16_t>(16000, 0)));
  EXPECT_FLOAT_EQ((*recording)->seconds(), 184.0f);
  // Once over the limit the recording cannot be saved by finishing it: the same error comes back
  // in place of a text.
  auto done = (*recording)->finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "keep a recording under 3 minutes");
}

TEST(SpeechEngine, AnOfflineRecordingWritesCutSegmentsAndReportsPartsAndQuiet) {
  Loaded l;
  auto recording = l.engine->start_recording();
  ASSERT_TRUE(recording);
  Recording& r = **recording;
  EXPECT_FALSE(r.is_streaming());

  // Less than one detector window changes nothing.
  auto tiny = r.push_piece(said(1, 0.01));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->written, 0u);

  auto speaking = r.push_piece(said(1, 0.5));
  ASSERT_TRUE(speaking);
  EXPECT_EQ(speaking->quiet, 0.0f);
  auto paused = r.push_piece(said(0, 1.0));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->settled, "Alpha.");
  EXPECT_EQ(paused->written, 1u);
  // Quiet is the silence at the end of the recording so far, here nearly the whole second just
  // pushed. It was 0 while speech was running.
  EXPECT_GT(paused->quiet, 0.9f);
  EXPECT_LE(paused->quiet, paused->seconds);
  ASSERT_EQ(r.parts().size(), 1u);
  // The pause closed the segment, so its text is settled and the part is final.
  EXPECT_EQ(r.parts()[0].state, TextPart::State::Final);
  EXPECT_EQ(r.parts()[0].id, 0);
  EXPECT_EQ(r.parts()[0].start, 0.0f);

  ASSERT_TRUE(r.push_piece(said(2, 0.4)));
  // No pause follows bravo, so finish has to close and write the last segment itself. English
  // segments are joined with a space.
  auto done = r.finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "Alpha. Bravo.");
  EXPECT_EQ(done->segments, 2u);
}

TEST(SpeechEngine, SilenceOnlyIsQuietForItsWholeLength) {
  Loaded l;
  auto recording = l.engine->start_recording();
  ASSERT_TRUE(recording);
  auto piece = (*recording)->push_piece(said(0, 2.0));
  ASSERT_TRUE(piece);
  // With no speech at all, quiet reaches back to the start of the recording.
  EXPECT_FLOAT_EQ(piece->quiet, piece->seconds);
  auto done = (*recording)->finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "");
}

TEST(SpeechEngine, PartialTextWaitsForEnoughSpeechAndIsThrottled) {
  // The engine's clock is the test's; each decode takes 800 ms of it.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  Loaded l;
  auto& script = l.script;
  // Only decoding and the explicit additions below move this clock, so real time plays no part in
  // the throttling.
  script->while_decoding = [now] { *now += 800ms; };
  RecognitionEngineHandle engine = l.engine;
  engine->set_clock([now] { return *now; });

  auto recording = engine->start_recording();
  ASSERT_TRUE(recording);
  Recording& r = **recording;
  ASSERT_TRUE(r.push_piece(said(1, 1.1)));
  EXPECT_EQ(script->fire_red_decodes(), 0) << "partial text from less than 1.2 s of speech";

  // 1.1 s and 0.2 s make 1.3 s of speech, past the 1.2 s needed, so the first partial decode runs.
  auto first = r.push_piece(said(1, 0.2));
  ASSERT_TRUE(first);
  EXPECT_EQ(script->fire_red_decodes(), 1);
  EXPECT_EQ(first->partial, "alpha");
  EXPECT_EQ(first->text, "alpha");
  ASSERT_EQ(r.parts().size(), 1u);
  // The segment is still open, so its part is live and its text may change with the next decode.
  EXPECT_EQ(r.parts()[0].state, TextPart::State::Live);

  // The decode took 800 ms, so the next waits that long after it ended,
  // not just 500 ms.
  *now += 600ms;
  // 600 ms after the decode ended is less than the 800 ms it took. The piece is taken in, but the
  // old partial text stays.
  auto held = r.push_piece(said(2, 0.2));
  ASSERT_TRUE(held);
  EXPECT_EQ(script->fire_red_decodes(), 1);
  EXPECT_EQ(held->partial, "alpha");
  *now += 300ms;
  // Now 600 + 300 = 900 ms have passed, so a decode runs and covers both pieces of bravo.
  auto second = r.push_piece(said(2, 0.2));
  ASSERT_TRUE(second);
  EXPECT_EQ(script->fire_red_decodes(), 2);
  EXPECT_EQ(second->partial, "alpha bravo");
}

TEST(SpeechEngine, TheLoaderNamesWhatIsMissingOrFailed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, FakeScript&)> spoil;
    std::string text;
  };
  std::string fire_red(kFireRedFolder), parakeet(kParakeetFolder);
  std::vector<Case> cases = {
      {"no encoder", [&](const fs::path& d, FakeScript&) { fs::remove(d / fire_red / "encoder.int8.onnx"); },
       fire_red + "/encoder.int8.onnx is missing"},
      {"no tokens", [&](const fs::path& d, FakeScript&) { fs::remove(d / fire_red / "tokens.txt"); },
       fire_red + "/tokens.txt is missing"},
      {"parakeet joiner", [&](const fs::path& d, FakeScript&) { fs::remove(d / parakeet / "joiner.int8.onnx"); },
       parakeet + "/joiner.int8.onnx is missing"},
      {"detector a folder",
       [&](const fs::path& d, FakeScript&) {
         fs::remove(d / "silero_vad.onnx");
         // A path that exists is not enough: a folder in the file's place is reported as missing
         // too.
         fs::create_directory(d / "silero_vad.onnx");
       },
       "silero_vad.onnx is missing"},
      {"first recogniser", [](const fs::path&, FakeScript& s) { s.fail_fire_red = true; }, "FireRedASR2"},
      {"english recogniser", [](const fs::path&, FakeScript& s) { s.fail_parakeet = true; }, "Parakeet"},
      {"streaming recogniser",
       [](const fs::path& d, FakeScript& s) {
         // The streaming files have to be there first. Without them the loader leaves streaming
         // out and the failure flag would never come into play.
         write_model_files(d, kStreamingModelFolder, {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"});
         s.fail_streaming = true;
       },
       "the streaming model"},
      {"detector", [](const fs::path&, FakeScript& s) { s.fail_vad = true; }, "Silero VAD"},
  };
  for (const Case& c : cases) {
    // Folder and script are new for each case, so the damage of one case cannot hide the next.
    TempDir dir;
    lay_out_models(dir.path(), false);
    auto script = std::make_shared<FakeScript>();
    c.spoil(dir.path(), *script);
    auto loaded = load_speech_engine(dir.path(), host_engine_options(1, 180),
                                     [&]() -> std::expected<BackendHandle, std::string> {
                                       return make_fake_backend(script);
                                     });
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), "the speech models could not be loaded: " + c.text) << c.name;
  }

  // Without the English recogniser its files are never looked at.
  TempDir dir;
  lay_out_models(dir.path(), false);
  // The whole folder goes. The load still has to succeed, because the option below turns that
  // recogniser off.
  fs::remove_all(dir / parakeet);
  EngineOptions options = host_engine_options(1, 180);
  options.load_parakeet = false;
  auto script = std::make_shared<FakeScript>();
  auto loaded = load_speech_engine(dir.path(), options, [&]() -> std::expected<BackendHandle, std::string> {
    return make_fake_backend(script);
  });
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto clip = joined_sound({said(1, 0.5), said(0, 0.7)});
  auto result = (*loaded)->transcribe(clip);
  ASSERT_TRUE(result);
  // The first recogniser's text as it is, without the capital and the full stop that the English
  // one gives.
  EXPECT_EQ(result->text, "alpha");
}

TEST(SpeechEngine, TheStreamingPartIsTakenInWhenItsFilesAppear) {
  Loaded l;
  EXPECT_FALSE(l.engine->has_streaming());
  // The fallback is the opposite of the expected value, so an error fails the test and is not
  // taken for "no streaming model". The second call does the same the other way round.
  EXPECT_EQ(l.engine->load_streaming(l.dir.path()).value_or(true), false);
  write_model_files(l.dir.path(), kStreamingModelFolder, {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"});
  EXPECT_EQ(l.engine->load_streaming(l.dir.path()).value_or(false), true);
  EXPECT_TRUE(l.engine->has_streaming());
  // Recordings started from here on use the streaming recogniser, with no new engine needed.
  auto recording = l.engine->start_recording();
  ASSERT_TRUE(recording);
  EXPECT_TRUE((*recording)->is_streaming());
}

// The streaming recogniser's hotwords are encoded by the subword
// vocabulary its model's set carries; without one, by merges.
TEST(SpeechEngine, StreamingHotwordsTakeTheSubwordVocabularyOfTheModel) {
  ax::test::TempDir dir;
  // The tokens file is left out here because the test writes its own just below.
  write_model_files(dir.path(), kStreamingModelFolder, {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx"});
  const std::filesystem::path folder = dir / std::string(kStreamingModelFolder);
  ax::test::write_text(folder / "tokens.txt", "\u2581the 1\n\u2581big 2\ns 3\n");
  BackendHandle backend = make_fake_backend(std::make_shared<FakeScript>());
  StreamingOptions options;
  options.hotwords = true;
  auto plain = make_streaming_part(dir.path(), options, *backend);
  ASSERT_TRUE(plain) << plain.error();
  // Without a subword list there are no scores, but the tokens are still loaded, since encoding by
  // merges needs them.
  EXPECT_TRUE((*plain)->scores.empty());
  EXPECT_EQ((*plain)->tokens.size(), 3u);
  ax::test::write_text(folder / std::string(kSubwordListFile), "\u2581the\t-3.41086\nq\t-1\n\u2581big\t-9.5\n");
  auto scored = make_streaming_part(dir.path(), options, *backend);
  ASSERT_TRUE(scored) << scored.error();
  // Only pieces known to both files get a score: q is in the list but is not a token, and s is a
  // token without an entry in the list.
  EXPECT_EQ((*scored)->scores, (ScoreTable{{"\u2581the", -3.41086f}, {"\u2581big", -9.5f}}));
  options.hotwords = false;
  auto off = make_streaming_part(dir.path(), options, *backend);
  ASSERT_TRUE(off);
  // With hotwords off neither table is read, although both files are still there.
  EXPECT_TRUE((*off)->scores.empty() && (*off)->tokens.empty());
}

TEST(SpeechEngine, ThreadCountFollowsTheCores) {
  // Builds one processor entry in the layout of /proc/cpuinfo on Linux.
  auto block = [](int physical, int core) {
    return "processor\t: 0\nphysical id\t: " + std::to_string(physical) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
  };
  std::string two_on_one = block(0, 0) + block(0, 0);
  std::string eight;
  for (int c = 0; c < 8; ++c) eight += block(0, c);
  // Two processors with the same physical id and core id are one core, so one thread.
  EXPECT_EQ(speech_thread_count_from(two_on_one, 2), 1);
  // Eight cores are cut down to the limit of six.
  EXPECT_EQ(speech_thread_count_from(eight, 16), 6);
  // A core is the pair of physical id and core id. The pairs 0/0, 1/0 and 0/1 are three cores,
  // although core id 0 appears twice.
  EXPECT_EQ(speech_thread_count_from(block(0, 0) + block(1, 0) + block(0, 1), 6), 3);
  // Without the text, half the processors are taken, 8 giving 4, but never less than one thread,
  // even for a count of 0.
  EXPECT_EQ(speech_thread_count_from(std::nullopt, 8), 4);
  EXPECT_EQ(speech_thread_count_from(std::nullopt, 1), 1);
  EXPECT_EQ(speech_thread_count_from(std::nullopt, 0), 1);
  // Text without core ids is treated like no text: half of 4 is 2.
  EXPECT_EQ(speech_thread_count_from("processor : 0\n", 4), 2);
  int here = speech_thread_count();
  EXPECT_GE(here, 1);
  EXPECT_LE(here, 6);
}

TEST(SpeechEngine, TokensFilesSplitAtTheLastSpace) {
  TempDir dir;
  // Outer spaces are trimmed and the last space splits token from number, so "b c 2" gives "b c"
  // and 2. The lines noid, 3 and d x lack a separator, a token or a number and are skipped. "+4"
  // reads as 4, and the later "a 5" replaces "a 1".
  ax::test::write_text(dir / "tokens.txt", "a 1\n  b c 2  \nnoid\n 3\nd x\ne +4\na 5\n");
  auto tokens = read_model_tokens(dir / "tokens.txt");
  ASSERT_TRUE(tokens);
  TokenTable expected{{"a", 5}, {"b c", 2}, {"e", 4}};
  EXPECT_EQ(*tokens, expected);
  EXPECT_FALSE(read_model_tokens(dir / "none.txt"));
}

// ---- The real detector --------------------------------------------------------

BackendHandle real_detectors() {
  ::setenv("PELORCAST_SHERPA_DIR", ax::test::sherpa_dir().c_str(), 1);
  auto backend = sherpa_backend();
  // Throws because a gtest assertion cannot be used in a function that returns a value. The test
  // that called it is then reported as failed.
  if (!backend) throw std::runtime_error(backend.error());
  return *backend;
}

TEST(SpeechEngineWithTheSpeechLibrary, TheSileroDetectorCutsTwoSentencesWithAPauseIntoTwoSegments) {
  Loaded l(false, real_detectors(), ax::test::silero_model());
  auto clip = ax::test::two_sentence_clip();
  auto result = l.engine->transcribe(clip);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->segments, 2u);
  auto decodes = l.script->decodes();
  ASSERT_GE(decodes.size(), 2u);
  // Each segment is one sentence: together they cover most of the speech and
  // none of the pause.
  std::size_t fire_red = 0;
  // English decodes are left out of the sum, since they go over the same segments again and would
  // count speech twice.
  for (const auto& d : decodes)
    if (!d.english) fire_red += d.samples;
  EXPECT_GT(fire_red, clip.size() / 2);
  // At least one second, 16000 samples, must not have reached the recogniser.
  EXPECT_LT(fire_red, clip.size() - 16000);
}

TEST(SpeechEngineWithTheSpeechLibrary, ARecordingInPiecesIsCutAtThePauseToo) {
  Loaded l(false, real_detectors(), ax::test::silero_model());
  auto clip = ax::test::two_sentence_clip();
  auto recording = l.engine->start_recording();
  ASSERT_TRUE(recording) << recording.error();
  // Pieces of 4000 samples are a quarter of a second each, and the last one may be shorter. Their
  // borders fall anywhere in the speech and must not change where the recording is cut.
  for (std::size_t at = 0; at < clip.size(); at += 4000) {
    std::size_t n = std::min<std::size_t>(4000, clip.size() - at);
    ASSERT_TRUE((*recording)->push_piece(std::span<const std::int16_t>(clip).subspan(at, n)));
  }
  auto done = (*recording)->finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->segments, 2u);
}

}  // namespace
}  // namespace ax::speech
