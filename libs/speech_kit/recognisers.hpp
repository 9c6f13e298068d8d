// The seam between the recognition engine and the recognisers it drives:
// an offline recogniser that writes down a whole stretch of speech, a
// streaming recogniser that gives live text as samples arrive, and the voice
// activity detector that cuts audio into speech segments. The engine owns
// the decisions (what is decoded when, under which lock); a backend makes
// the recognisers. The real backend is the sherpa-onnx library, loaded at run
// time (speech_kit/sherpa_library); the fake one (speech_kit/fake_recognisers)
// lets tests and a host without models run recognition end to end.
//
// Samples are 32-bit floats at 16,000 per second.
//
// Thread safety: a recogniser may decode on several threads at once, each
// with a stream of its own; a stream or a detector is used by one thread at
// a time. A backend may be asked for recognisers from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ax::speech {

inline constexpr int kSampleRate = 16000;

// What the voice activity detector runs with.
struct VadSettings {
  std::string model;  // the Silero model file
  float threshold = 0.5f;
  float min_silence = 0.5f;  // seconds
  float min_speech = 0.25f;  // seconds
  int window = 512;          // samples
  float max_speech = 25.0f;  // seconds
  int sample_rate = kSampleRate;
  int threads = 1;
  bool debug = false;
};

// A speech segment the detector cut: its first sample and its samples.
struct CutSegment {
  std::int32_t start = 0;
  std::vector<float> samples;
};

class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  virtual void accept(std::span<const float> samples) = 0;
  // Whether the detector is inside speech now.
  virtual bool detected() = 0;
  // The oldest completed segment, copied and removed; nothing when none.
  virtual std::optional<CutSegment> take_segment() = 0;
  // Ends the speech in progress, making it a completed segment.
  virtual void flush() = 0;
};

class OfflineRecogniser {
 public:
  virtual ~OfflineRecogniser() = default;
  // The raw text of the samples, decoded on a stream of its own (with the
  // hotwords when the text is not empty).
  virtual std::string decode(std::span<const float> samples, std::string_view hotwords) = 0;
};

class StreamingStream {
 public:
  virtual ~StreamingStream() = default;
  virtual void accept(std::span<const float> samples) = 0;
  virtual void input_finished() = 0;
  virtual bool ready() = 0;
  virtual void decode() = 0;
  virtual std::string text() = 0;
};

class StreamingRecogniser {
 public:
  virtual ~StreamingRecogniser() = default;
  // A new stream, biased towards the hotwords when the text is not empty.
  virtual std::unique_ptr<StreamingStream> create_stream(std::string_view hotwords) = 0;
};

// How an offline recogniser is built.
struct OfflineModel {
  enum class Kind { FireRed, Parakeet };
  Kind kind = Kind::FireRed;
  std::string encoder, decoder, joiner, tokens;  // joiner: Parakeet only
  int threads = 1;
  bool hotwords = false;  // modified beam search with hotwords
  int max_active_paths = 4;
  float hotword_score = 1.5f;
};

struct StreamingModel {
  std::string encoder, decoder, joiner, tokens;
  int threads = 1;
  bool hotwords = false;
  int max_active_paths = 4;
  float hotword_score = 1.5f;
};

class RecogniserBackend {
 public:
  virtual ~RecogniserBackend() = default;
  // Each answers nothing when the recogniser cannot be created.
  virtual std::unique_ptr<OfflineRecogniser> create_offline(const OfflineModel& model) = 0;
  virtual std::unique_ptr<StreamingRecogniser> create_streaming(const StreamingModel& model) = 0;
  virtual std::unique_ptr<VoiceDetector> create_vad(const VadSettings& settings, float buffer_seconds) = 0;
};

using BackendHandle = std::shared_ptr<RecogniserBackend>;

}  // namespace ax::speech
