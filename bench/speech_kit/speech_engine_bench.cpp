// The recognition engine's own cost around the recognisers: the speech
// library's Silero detector cutting 60 s of spoken audio (espeak-ng, with
// pauses) through the engine's seam, as a whole clip and as a recording fed
// in pieces of 0.25 s, with the stand-in recognisers (which cost almost
// nothing) writing each segment down. Reported as seconds of audio handled
// per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "speech_kit/catalogue.hpp"
#include "speech_kit/fake_recognisers.hpp"
#include "speech_kit/sherpa_library.hpp"
#include "support/speech_clips.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ax::speech;

// Members are destroyed in reverse order, so the engine handle is released before the folder it
// was loaded from.
struct Bench {
  ax::test::TempDir dir;
  RecognitionEngineHandle engine;
  std::vector<std::int16_t> clip;

  Bench() {
    ::setenv("PELORCAST_SHERPA_DIR", ax::test::sherpa_dir().c_str(), 1);
    auto library = sherpa_backend();
    if (!library) throw std::runtime_error(library.error());
    // One short text line stands in for each recogniser file, as the backend made below is the
    // fake one; the detector's model is copied whole.
    for (auto [folder, files] :
         {std::pair<std::string_view, std::vector<const char*>>{kFireRedFolder,
                                                                {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}},
          {kParakeetFolder, {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}}})
      for (const char* file : files) ax::test::put_text(dir / std::string(folder) / file, "a 1\n");
    fs::copy_file(ax::test::silero_model(), dir / std::string(kVadFile));
    auto loaded = load_speech_engine(dir.path(), host_engine_options(1, 180),
                                     [&]() -> std::expected<BackendHandle, std::string> {
                                       return make_fake_backend(std::make_shared<FakeScript>(), *library);
                                     });
    if (!loaded) throw std::runtime_error(loaded.error().message());
    engine = *loaded;
    // Whole copies are appended until 960,000 samples are reached, so the clip can run past 60 s
    // by part of a copy; an empty source would loop forever.
    auto sentences = ax::test::two_sentence_clip();
    while (clip.size() < 60 * 16000) clip.insert(clip.end(), sentences.begin(), sentences.end());
  }
};

// Built on the first call and shared by both benchmarks, which call it before their loops so that
// loading stays untimed.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_Transcribe60Seconds(benchmark::State& state) {
  Bench& b = bench();
  std::uint32_t segments = 0;
  for (auto _ : state) {
    auto result = b.engine->transcribe(b.clip);
    if (!result) state.SkipWithError(result.error().message().c_str());
    // SkipWithError does not leave the loop body, so a failed result still gets here and must not
    // be dereferenced.
    segments = result ? result->segments : 0;
  }
  state.counters["segments"] = segments;
  // The rate multiplies the clip's length by the iterations and divides by the time: 10 passes
  // over 60 s in 2 s give 300.
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(b.clip.size()) / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Transcribe60Seconds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Recording60SecondsInPieces(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    // Opening and finishing are timed along with the pieces, since each pass needs a new
    // recording.
    auto recording = b.engine->start_recording();
    if (!recording) {
      state.SkipWithError(recording.error().c_str());
      break;
    }
    // 4000 samples are 0.25 s at 16 kHz. The min keeps the last subspan inside the clip: 970,000
    // samples make 243 pieces, the last of 2000.
    for (std::size_t at = 0; at < b.clip.size(); at += 4000)
      benchmark::DoNotOptimize((*recording)->push_piece(
          std::span<const std::int16_t>(b.clip).subspan(at, std::min<std::size_t>(4000, b.clip.size() - at))));
    benchmark::DoNotOptimize((*recording)->finish());
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(b.clip.size()) / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Recording60SecondsInPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
