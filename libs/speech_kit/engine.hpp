// The recognition engine: dictated audio to text on this computer.
//
// One engine, loaded from an installed model set (speech_kit/catalogue),
// serves every caller. It writes a whole clip down at once (`transcribe`)
// or opens a `Recording` that takes a dictation in pieces and answers each
// at once with the text so far. The voice activity detector cuts the audio
// into segments; the offline recogniser writes each segment down, and for a
// segment without a Chinese character a second, English recogniser writes
// it again and wins when it gives any text. With a streaming recogniser
// loaded, recordings show its live text while the offline recogniser
// catches up on a writer thread (speech_kit/streaming); without it they are
// `OfflineRecording`s that write each segment within the piece that cut it,
// and whose live text is the speech after the last cut (a partial text
// heard before the end of a written segment goes with that segment).
//
// Audio is signed 16-bit mono at 16,000 samples per second; a sample becomes
// the float value / 32768.
//
// Thread safety: engine operations may be called from any thread. Offline
// decoding is serialised by one decode lock for the whole engine, behind
// which at most two callers wait (a third `transcribe` is told `Busy`); the
// streaming recogniser has one lock of its own. A recording is used by one
// caller at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_kit/hotwords.hpp"
#include "speech_kit/recognisers.hpp"

namespace ax::speech {

struct EngineError {
  enum class Kind { ModelsNotLoaded, TooLong, Busy };
  Kind kind = Kind::ModelsNotLoaded;
  std::string text;  // ModelsNotLoaded: the cause
  int limit = 0;     // TooLong: seconds
  // "the speech models could not be loaded: …", "keep a recording under N
  // minutes", "the computer is busy writing other recordings down".
  std::string message() const;
};

struct PieceResult {
  std::string text;     // settled and partial joined: what to show
  std::string settled;  // will not change any more
  std::string partial;  // may still change
  std::uint32_t written = 0;  // segments already written down
  float seconds = 0;          // length of the recording so far
  float quiet = 0;            // silence at its end; 0 while speech is heard
};

struct TextPart {
  enum class State { Final = 0, Writing = 1, Live = 2 };
  std::string text;
  std::int32_t id = 0;
  float start = 0;  // seconds from the recording's start
  State state = State::Final;
};
std::string_view text_part_state_name(TextPart::State state);  // "final", "writing", "live"

struct SegmentComparison {
  std::string offline;    // the written text
  std::string streaming;  // the live text of the same stretch, cleaned
  std::int32_t id = 0;
};

struct FinishResult {
  std::string text;
  std::uint32_t segments = 0;
  float seconds = 0;
  std::vector<SegmentComparison> comparisons;  // only when asked for
};

struct TranscribeResult {
  std::string text;
  std::uint32_t segments = 0;  // every segment the detector cut
  float seconds = 0;
};

// A dictation in pieces. Finishing consumes it: after `finish` (also a
// failed one) only destruction is valid. Destroying it unfinished cancels it.
class Recording {
 public:
  virtual ~Recording() = default;
  virtual std::expected<PieceResult, EngineError> push_piece(std::span<const std::int16_t> samples) = 0;
  std::expected<FinishResult, EngineError> finish() { return finish_recording(false); }
  std::expected<FinishResult, EngineError> finish_with_comparisons() { return finish_recording(true); }
  virtual std::vector<TextPart> parts() const = 0;
  virtual bool is_streaming() const = 0;
  virtual std::vector<SegmentComparison> comparisons() const { return {}; }
  // The length of the audio kept so far.
  virtual float seconds() const = 0;

 protected:
  virtual std::expected<FinishResult, EngineError> finish_recording(bool with_comparisons) = 0;
};

// The engine as the speech service and the host see it, so that they exist
// before any model is installed.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual std::expected<TranscribeResult, EngineError> transcribe(std::span<const std::int16_t> samples) = 0;
  // Fails with "Silero VAD" when the recording's detector cannot be made.
  virtual std::expected<std::unique_ptr<Recording>, std::string> start_recording(
      std::span<const std::string> hotwords) = 0;
  std::expected<std::unique_ptr<Recording>, std::string> start_recording() { return start_recording({}); }
  virtual bool has_streaming() const = 0;
  // True when the streaming part is there afterwards, false when the
  // folder lacks its files, or the failure's text.
  virtual std::expected<bool, std::string> load_streaming(const std::filesystem::path& models_folder) = 0;

  // What the service asks after a new set installed.
  bool runs_streaming() const { return has_streaming(); }
  bool wants_new_set() const { return !has_streaming(); }
  std::expected<bool, std::string> take_in_set(const std::filesystem::path& folder) { return load_streaming(folder); }
};

using EngineHandle = std::shared_ptr<SpeechEngine>;

// Samples as the recognisers take them.
std::vector<float> samples_to_floats(std::span<const std::int16_t> samples);
float samples_to_seconds(std::size_t samples);
// A segment's first sample (a start before the recording counts as 0).
std::size_t segment_start(std::int32_t start);

// The detector takes samples in whole windows as they arrive; only at the
// end (`all`) is the shorter rest fed. `fed` counts the samples fed.
inline constexpr std::size_t kVadWindow = 512;
void feed_detector(VoiceDetector& vad, std::span<const float> samples, std::size_t& fed, bool all);

// The engine's shared pieces, which the recordings use.
class RecognitionEngine;

// The streaming recogniser with what its recordings need.
struct StreamingPart {
  std::unique_ptr<StreamingRecogniser> recogniser;
  TokenTable tokens;   // only with streaming hotwords
  ScoreTable scores;   // only with streaming hotwords
  std::mutex lock;     // one streaming decode at a time
};

struct EngineParts {
  std::unique_ptr<OfflineRecogniser> fire_red;
  std::unique_ptr<OfflineRecogniser> parakeet;  // may be empty
  TokenTable parakeet_tokens;                   // only with Parakeet hotwords
  bool has_parakeet_tokens = false;
  VadSettings vad;
  std::unique_ptr<StreamingPart> streaming;  // may be empty
  int max_seconds = 180;
  float streaming_hotword_score = 1.5f;
  int max_active_paths = 4;
  bool streaming_hotwords = false;
  int threads = 1;
  int streaming_threads = 1;
  BackendHandle backend;  // makes detectors and a later streaming part
  // Every time the engine reads; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class RecognitionEngine : public SpeechEngine, public std::enable_shared_from_this<RecognitionEngine> {
 public:
  explicit RecognitionEngine(EngineParts parts);

  std::expected<TranscribeResult, EngineError> transcribe(std::span<const std::int16_t> samples) override;
  std::expected<std::unique_ptr<Recording>, std::string> start_recording(
      std::span<const std::string> hotwords) override;
  using SpeechEngine::start_recording;
  bool has_streaming() const override;
  std::expected<bool, std::string> load_streaming(const std::filesystem::path& models_folder) override;

  // ---- Shared with the recordings ----------------------------------------

  // The offline recogniser's cleaned text; with `try_english`, Parakeet's
  // text instead when the cleaned text holds no Chinese character and
  // Parakeet gives any. Call with the decode lock held.
  std::string decode_offline(std::span<const float> samples, bool try_english, std::string_view hotwords);

  using DecodeHold = std::unique_lock<std::mutex>;
  // Takes the decode lock, waiting behind at most one other waiter; Busy
  // when two already wait.
  std::expected<DecodeHold, EngineError> acquire_decode_lock();
  DecodeHold wait_decode_lock();  // without limit
  DecodeHold try_decode_lock();   // never waits; not owning when taken

  // A detector of its own, with a buffer of the limit plus 30 s.
  std::unique_ptr<VoiceDetector> create_vad();
  // Whether a recording of `samples` would cross the limit plus 3 s.
  bool too_long(std::size_t samples) const;
  EngineError too_long_error() const;

  int max_seconds() const { return parts_.max_seconds; }
  std::chrono::steady_clock::time_point now() const { return parts_.clock(); }
  // Replaces the clock; only before the first recording starts.
  void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) { parts_.clock = std::move(clock); }
  // The streaming part, once set; never removed.
  StreamingPart* streaming_part() const;
  // Sets the streaming part unless one is there (then `part` is handed back).
  std::unique_ptr<StreamingPart> set_streaming_part(std::unique_ptr<StreamingPart> part);
  // The hotword text of the phrases for Parakeet (empty without its tokens).
  std::string parakeet_hotwords(std::span<const std::string> phrases) const;

 private:
  EngineParts parts_;
  std::mutex decode_lock_;
  std::atomic<int> decode_waiting_{0};
  std::atomic<StreamingPart*> streaming_{nullptr};
  std::mutex streaming_set_lock_;
};

using RecognitionEngineHandle = std::shared_ptr<RecognitionEngine>;

}  // namespace ax::speech
