// The model catalogue: which files each speech model needs inside a models
// folder (an installed set's folder), and the loading of the engine from
// them.
//
//   FireRedASR2 (Chinese and English, required)   encoder.int8.onnx, decoder.int8.onnx, tokens.txt
//   Parakeet TDT (English, optional)              encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx, tokens.txt
//   streaming zipformer (optional)                encoder.int8.onnx, decoder.onnx, joiner.int8.onnx, tokens.txt
//   Silero VAD (required)                         silero_vad.onnx in the models folder itself
//
// A file counts only when it is a regular file. Every failure of a load is
// one short text ("… is missing", "FireRedASR2", "Parakeet", "Parakeet's
// tokens: …", "the streaming model", "Silero VAD"), which reaches people as
// "the speech models could not be loaded: " and the text.
//
// Thread safety: free functions; a load runs on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "speech_kit/engine.hpp"

namespace ax::speech {

inline constexpr std::string_view kFireRedFolder = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26";
inline constexpr std::string_view kParakeetFolder = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
inline constexpr std::string_view kVadFile = "silero_vad.onnx";
// The streaming model's folder is kStreamingModelFolder (speech_kit/models).
// Its subword vocabulary, optional: the scores its hotwords are encoded by.
inline constexpr std::string_view kSubwordListFile = "bpe.vocab";

struct EngineOptions {
  int threads = 1;  // of each offline recogniser; below 1 means 1
  int max_seconds = 180;
  int streaming_threads = 1;
  float streaming_hotword_score = 1.5f;
  float parakeet_hotword_score = 1.5f;
  int max_active_paths = 4;
  bool load_parakeet = true;
  bool load_streaming_model = true;
  bool streaming_hotwords = false;
  bool parakeet_hotwords = true;
};

// The options the service and the self-test load with.
EngineOptions host_engine_options(int threads, int max_seconds);

// 1 to 6: the processor cores of /proc/cpuinfo, else half the logical
// processors.
int speech_thread_count();
// The same from the file's text (nothing: unreadable) and the number of
// logical processors (0: not known).
int speech_thread_count_from(const std::optional<std::string>& cpuinfo, unsigned logical);

// models folder / relative path, or "<relative> is missing".
std::expected<std::string, std::string> model_file_path(const std::filesystem::path& models_folder,
                                                        std::string_view relative);
bool streaming_model_present(const std::filesystem::path& models_folder);

// A model's tokens file: "token id" per line, split at the last space.
std::expected<TokenTable, std::string> read_model_tokens(const std::filesystem::path& path);

// Where the recognisers come from: asked once a load has found its files.
using BackendSource = std::function<std::expected<BackendHandle, std::string>()>;

std::expected<RecognitionEngineHandle, EngineError> load_speech_engine(const std::filesystem::path& models_folder,
                                                                       const EngineOptions& options,
                                                                       const BackendSource& backend);

struct StreamingOptions {
  int threads = 1;
  bool hotwords = false;
  int max_active_paths = 4;
  float hotword_score = 1.5f;
};
// The streaming recogniser of a models folder whose streaming files are there.
std::expected<std::unique_ptr<StreamingPart>, std::string> make_streaming_part(
    const std::filesystem::path& models_folder, const StreamingOptions& options, RecogniserBackend& backend);

}  // namespace ax::speech
