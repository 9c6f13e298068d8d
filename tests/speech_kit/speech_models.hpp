// A models folder laid out as the catalogue expects, its files stand-ins
// (the stand-in recognisers never read them), and sounds the stand-in
// recognisers hear as words.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "speech_kit/catalogue.hpp"
#include "speech_kit/fake_recognisers.hpp"
#include "speech_kit/models.hpp"
#include <stdexcept>

#include "support/test_support.hpp"

namespace ax::speech {

namespace fs = std::filesystem;

inline void write_model_files(const fs::path& folder, std::string_view model, std::initializer_list<const char*> files) {
  for (const char* file : files) {
    std::string text = std::string_view(file) == "tokens.txt" ? "\u2581al 1\n\u2581pha 2\n<blk> 0\n" : "stand-in";
    ax::test::put_text(folder / std::string(model) / file, text);
  }
}

// FireRedASR2, Parakeet and the detector's file; the streaming model too
// when asked.
inline void lay_out_models(const fs::path& folder, bool streaming, const fs::path& vad_model = {}) {
  write_model_files(folder, kFireRedFolder, {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"});
  write_model_files(folder, kParakeetFolder, {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  if (streaming)
    write_model_files(folder, kStreamingModelFolder, {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"});
  if (vad_model.empty())
    ax::test::write_text(folder / std::string(kVadFile), "stand-in");
  else
    fs::copy_file(vad_model, folder / std::string(kVadFile), fs::copy_options::overwrite_existing);
}

// `seconds` of word k (see fake_recognisers.hpp); k = 0 is silence.
inline std::vector<std::int16_t> said(int k, double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16000), k == 0 ? 0 : fake_word_sample(k));
}

inline std::vector<std::int16_t> joined_sound(std::initializer_list<std::vector<std::int16_t>> pieces) {
  std::vector<std::int16_t> out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An engine loaded from a laid-out folder with the stand-in recognisers
// (the energy detector, or `detectors`' real one).
struct StandInEngine {
  ax::test::TempDir dir;
  FakeScriptHandle script = std::make_shared<FakeScript>();
  RecognitionEngineHandle engine;

  explicit StandInEngine(bool streaming = false, BackendHandle detectors = nullptr, const fs::path& vad_model = {},
                         EngineOptions options = host_engine_options(1, 180)) {
    lay_out_models(dir.path(), streaming, vad_model);
    auto loaded = load_speech_engine(dir.path(), options, [&]() -> std::expected<BackendHandle, std::string> {
      return make_fake_backend(script, detectors);
    });
    if (!loaded) throw std::runtime_error(loaded.error().message());
    engine = *loaded;
  }
};

}  // namespace ax::speech
