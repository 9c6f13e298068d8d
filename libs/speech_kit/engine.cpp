/*
 * Turns recorded speech into text, either in one call or piece by piece while the recording runs.
 * In both cases a voice detector cuts the samples into segments, and each segment is decoded under
 * the engine's single decode lock, which all recordings share. A running recording also decodes
 * the speech after its last cut now and then, as live text that later gives way to the settled
 * text. When the engine has a streaming part, new recordings are handed to it instead of to the
 * offline class here.
 */
#include "speech_kit/engine.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "speech_kit/catalogue.hpp"
#include "speech_kit/streaming.hpp"
#include "speech_kit/text.hpp"

namespace ax::speech {

namespace {

constexpr std::size_t kPartialMax = 400000;   // 25 s
constexpr std::size_t kPartialMin = 19200;    // 1.2 s
constexpr std::chrono::milliseconds kPartialGap{500};

// Keeps every sample of the recording, since segment positions and the live window are offsets
// from its start. The shared engine handle keeps the engine alive as long as the recording.
class OfflineRecording : public Recording {
 public:
  OfflineRecording(RecognitionEngineHandle engine, std::unique_ptr<VoiceDetector> vad)
      : engine_(std::move(engine)), vad_(std::move(vad)) {}

  std::expected<PieceResult, EngineError> push_piece(std::span<const std::int16_t> samples) override {
    return piece(samples, false);
  }

  std::vector<TextPart> parts() const override {
    std::vector<TextPart> out;
    for (const Written& w : written_)
      out.push_back(TextPart{w.text, w.id, samples_to_seconds(w.start), TextPart::State::Final});
    // The live part carries the id that the next decoded segment will get, so its text can become
    // final under the same id.
    if (!partial_.empty())
      out.push_back(TextPart{partial_, next_id_, samples_to_seconds(last_cut_end_), TextPart::State::Live});
    return out;
  }
  bool is_streaming() const override { return false; }
  float seconds() const override { return samples_to_seconds(samples_.size()); }

 protected:
  std::expected<FinishResult, EngineError> finish_recording(bool) override {
    // An empty last piece feeds the detector's remainder, flushes it and waits for the decode
    // lock, so no segment is left in the queue.
    auto last = piece({}, true);
    if (!last) return std::unexpected(last.error());
    return FinishResult{last->settled, decoded_, samples_to_seconds(samples_.size()), {}};
  }

 private:
  struct Written {
    std::string text;
    std::int32_t id;
    std::size_t start;
  };

  std::expected<PieceResult, EngineError> piece(std::span<const std::int16_t> piece, bool final) {
    // The piece that crosses the limit is kept (and refused); later pieces
    // are refused without being kept, so a screen that goes on sending
    // cannot grow the recording without end.
    if (engine_->too_long(samples_.size())) return std::unexpected(engine_->too_long_error());
    std::vector<float> floats = samples_to_floats(piece);
    samples_.insert(samples_.end(), floats.begin(), floats.end());
    if (engine_->too_long(samples_.size())) return std::unexpected(engine_->too_long_error());

    feed_detector(*vad_, samples_, fed_, final);
    if (final) vad_->flush();
    while (std::optional<CutSegment> cut = vad_->take_segment()) {
      std::size_t start = segment_start(cut->start);
      // A segment starting at sample 16,000 with 32,000 samples ends at 48,000, and the live text
      // begins there.
      last_cut_end_ = start + cut->samples.size();
      furthest_end_ = std::max(furthest_end_, last_cut_end_);
      queue_.push_back(std::move(*cut));
    }

    if (!queue_.empty()) {
      std::optional<RecognitionEngine::DecodeHold> hold;
      // A last piece has no later call to finish its work, so it waits as long as needed. An
      // earlier piece may be refused as busy; its segments then stay queued for the next piece.
      if (final) {
        hold = engine_->wait_decode_lock();
      } else if (auto taken = engine_->acquire_decode_lock()) {
        hold = std::move(*taken);
      }
      if (hold) {
        for (CutSegment& segment : queue_) {
          std::string text = engine_->decode_offline(segment.samples, true, {});
          // An id is used up even when the segment gives no text: if the second of three is empty,
          // the written ids are 0 and 2. decoded_ counts all three.
          std::int32_t id = next_id_++;
          if (!text.empty()) written_.push_back(Written{std::move(text), id, segment_start(segment.start)});
          ++decoded_;
        }
        queue_.clear();
        // The live text is the speech after the last cut: one decoded from
        // before the end of what is now written down shows it twice.
        if (last_cut_end_ > partial_from_) partial_.clear();
      }
    }

    bool speech = false;
    if (final) {
      partial_.clear();
    } else if ((speech = vad_->detected())) {
      std::size_t total = samples_.size();
      std::size_t length = total > last_cut_end_ ? total - last_cut_end_ : 0;
      // Only the newest 25 s are decoded. With 900,000 samples and the last cut at 300,000, the
      // length is 600,000, skip is 200,000 and the window runs from 500,000 to the end.
      std::size_t skip = length > kPartialMax ? length - kPartialMax : 0;
      std::size_t window = std::min(length, kPartialMax);
      auto now = engine_->now();
      // The pause after a live decode is at least as long as that decode took: 800 ms of work
      // waits 800 ms, 200 ms waits the minimum of 500. Live text thus takes no more than about
      // half of a recording's time, even on a slow machine.
      bool allowed = !last_partial_end_ ||
                     now - *last_partial_end_ >= std::max<std::chrono::steady_clock::duration>(last_partial_took_,
                                                                                              kPartialGap);
      if (window >= kPartialMin && allowed) {
        // Live text never waits for the lock. If another decode is running, the previous text
        // stays and a later piece tries again.
        RecognitionEngine::DecodeHold hold = engine_->try_decode_lock();
        if (hold.owns_lock()) {
          auto began = engine_->now();
          partial_from_ = last_cut_end_ + skip;
          partial_ = engine_->decode_offline(
              std::span<const float>(samples_).subspan(last_cut_end_ + skip, window), false, {});
          last_partial_end_ = engine_->now();
          last_partial_took_ = *last_partial_end_ - began;
        }
      }
    }

    PieceResult out;
    std::vector<std::string> texts;
    for (const Written& w : written_) texts.push_back(w.text);
    out.settled = join_pieces(texts);
    out.partial = partial_;
    std::string halves[] = {out.settled, out.partial};
    out.text = join_pieces(halves);
    out.written = decoded_;
    out.seconds = samples_to_seconds(samples_.size());
    // Silence is measured from the furthest cut, or from the start when nothing was cut. The
    // comparison keeps the unsigned subtraction from wrapping when a segment is reported to end
    // beyond the samples held.
    if (!speech && furthest_end_ <= samples_.size()) out.quiet = samples_to_seconds(samples_.size() - furthest_end_);
    return out;
  }

  RecognitionEngineHandle engine_;
  std::unique_ptr<VoiceDetector> vad_;
  std::vector<float> samples_;
  // Count of leading samples already given to the detector; feed_detector moves it on.
  std::size_t fed_ = 0;
  // Segments cut but not yet decoded, kept in order across pieces while the decoder is busy.
  std::vector<CutSegment> queue_;
  std::vector<Written> written_;
  std::int32_t next_id_ = 0;
  std::uint32_t decoded_ = 0;
  std::size_t last_cut_end_ = 0;
  std::size_t furthest_end_ = 0;
  std::string partial_;
  std::size_t partial_from_ = 0;  // the first sample the partial text heard
  std::optional<std::chrono::steady_clock::time_point> last_partial_end_;
  std::chrono::steady_clock::duration last_partial_took_{};
};

}  // namespace

std::string EngineError::message() const {
  switch (kind) {
    case Kind::ModelsNotLoaded:
      return "the speech models could not be loaded: " + text;
    case Kind::TooLong:
      return fmt::format("keep a recording under {} minutes", limit / 60);
    case Kind::Busy:
      return "the computer is busy writing other recordings down";
  }
  return text;
}

std::string_view text_part_state_name(TextPart::State state) {
  switch (state) {
    case TextPart::State::Final:
      return "final";
    case TextPart::State::Writing:
      return "writing";
    case TextPart::State::Live:
      return "live";
  }
  return "final";
}

float samples_to_seconds(std::size_t samples) {
  return static_cast<float>(samples) / static_cast<float>(kSampleRate);
}

// A negative start would turn into a huge offset when converted to an unsigned type, so it counts
// as 0.
std::size_t segment_start(std::int32_t start) { return start < 0 ? 0 : static_cast<std::size_t>(start); }

// Feeds whole windows and holds the remainder back until more samples arrive or `all` is set. Were
// the window 512, 1,300 samples would move `fed` from 0 to 1,024 and hold back 276. `fed` must not
// exceed the sample count, as the subtraction is unsigned.
void feed_detector(VoiceDetector& vad, std::span<const float> samples, std::size_t& fed, bool all) {
  while (samples.size() - fed >= kVadWindow) {
    vad.accept(samples.subspan(fed, kVadWindow));
    fed += kVadWindow;
  }
  if (all && fed < samples.size()) {
    vad.accept(samples.subspan(fed));
    fed = samples.size();
  }
}

std::vector<float> samples_to_floats(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  // Maps the 16-bit range to -1.0 up to just under 1.0: -32768 gives exactly -1.0 and 16384 gives
  // 0.5.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

RecognitionEngine::RecognitionEngine(EngineParts parts) : parts_(std::move(parts)) {
  // parts_ owns the streaming part; the atomic pointer lets other threads look it up without
  // taking a lock.
  streaming_.store(parts_.streaming.get());
}

bool RecognitionEngine::has_streaming() const { return streaming_.load() != nullptr; }

StreamingPart* RecognitionEngine::streaming_part() const { return streaming_.load(); }

// The first part set stays, so pointers already handed out are not invalidated by a later call. A
// refused part goes back to the caller; null means it was taken.
std::unique_ptr<StreamingPart> RecognitionEngine::set_streaming_part(std::unique_ptr<StreamingPart> part) {
  std::lock_guard hold(streaming_set_lock_);
  if (parts_.streaming) return part;
  parts_.streaming = std::move(part);
  streaming_.store(parts_.streaming.get());
  return nullptr;
}

// False means that the folder holds no streaming model, which is not an error. The part is built
// before any lock is taken, so two callers may both build one.
std::expected<bool, std::string> RecognitionEngine::load_streaming(const std::filesystem::path& models_folder) {
  if (has_streaming()) return true;
  if (!streaming_model_present(models_folder)) return false;
  StreamingOptions options{parts_.streaming_threads, parts_.streaming_hotwords, parts_.max_active_paths,
                           parts_.streaming_hotword_score};
  auto part = make_streaming_part(models_folder, options, *parts_.backend);
  if (!part) return std::unexpected(part.error());
  // A part set by another caller in between wins; this one is dropped.
  (void)set_streaming_part(std::move(*part));
  return true;
}

bool RecognitionEngine::too_long(std::size_t samples) const {
  // Allows 3 s beyond the stated limit: with max_seconds at 600, a recording is refused once it is
  // longer than 603 s.
  return samples_to_seconds(samples) > static_cast<float>(parts_.max_seconds + 3);
}

EngineError RecognitionEngine::too_long_error() const {
  return EngineError{EngineError::Kind::TooLong, {}, parts_.max_seconds};
}

std::unique_ptr<VoiceDetector> RecognitionEngine::create_vad() {
  return parts_.backend->create_vad(parts_.vad, static_cast<float>(parts_.max_seconds + 30));
}

std::string RecognitionEngine::parakeet_hotwords(std::span<const std::string> phrases) const {
  if (!parts_.has_parakeet_tokens || phrases.empty()) return {};
  return build_hotwords(phrases, parts_.parakeet_tokens, ScoreTable{});
}

// Lets at most two callers wait behind the one that is decoding. They see counts of 0 and 1; a
// third sees 2, takes its own count back and is told Busy. The count drops once the lock is
// obtained, so it covers waiters and not the holder.
std::expected<RecognitionEngine::DecodeHold, EngineError> RecognitionEngine::acquire_decode_lock() {
  DecodeHold hold(decode_lock_, std::try_to_lock);
  if (hold.owns_lock()) return hold;
  int before = decode_waiting_.fetch_add(1);
  if (before >= 2) {
    decode_waiting_.fetch_sub(1);
    return std::unexpected(EngineError{EngineError::Kind::Busy, {}, 0});
  }
  hold.lock();
  decode_waiting_.fetch_sub(1);
  return hold;
}

RecognitionEngine::DecodeHold RecognitionEngine::wait_decode_lock() { return DecodeHold(decode_lock_); }

RecognitionEngine::DecodeHold RecognitionEngine::try_decode_lock() { return DecodeHold(decode_lock_, std::try_to_lock); }

// The callers here hold the decode lock around this. A first result without CJK characters is
// taken as a sign of other speech and decoded again by parakeet, if there is one; when that gives
// nothing, the first text stands.
std::string RecognitionEngine::decode_offline(std::span<const float> samples, bool try_english,
                                              std::string_view hotwords) {
  std::string text = clean_offline_text(parts_.fire_red->decode(samples, {}));
  if (try_english && !text.empty() && !contains_cjk(text) && parts_.parakeet) {
    std::string english = parts_.parakeet->decode(samples, hotwords);
    if (!english.empty()) return english;
  }
  return text;
}

std::expected<TranscribeResult, EngineError> RecognitionEngine::transcribe(std::span<const std::int16_t> samples) {
  if (too_long(samples.size())) return std::unexpected(too_long_error());
  std::vector<float> floats = samples_to_floats(samples);
  std::unique_ptr<VoiceDetector> vad = create_vad();
  if (!vad) return std::unexpected(EngineError{EngineError::Kind::ModelsNotLoaded, "Silero VAD", 0});
  std::vector<CutSegment> segments;
  for (std::size_t at = 0; at < floats.size(); at += kVadWindow) {
    vad->accept(std::span<const float>(floats).subspan(at, std::min(kVadWindow, floats.size() - at)));
    while (std::optional<CutSegment> cut = vad->take_segment()) segments.push_back(std::move(*cut));
  }
  // Flushing closes a segment still open at the end of the samples, which is why segments are
  // collected once more.
  vad->flush();
  while (std::optional<CutSegment> cut = vad->take_segment()) segments.push_back(std::move(*cut));

  // Taken only after the cutting is done, so other decodes are not held up by it.
  auto hold = acquire_decode_lock();
  if (!hold) return std::unexpected(hold.error());
  std::vector<std::string> texts;
  for (const CutSegment& segment : segments) {
    std::string text = decode_offline(segment.samples, true, {});
    if (!text.empty()) texts.push_back(std::move(text));
  }
  // The segment count includes segments that gave no text.
  return TranscribeResult{join_pieces(texts), static_cast<std::uint32_t>(segments.size()), samples_to_seconds(samples.size())};
}

std::expected<std::unique_ptr<Recording>, std::string> RecognitionEngine::start_recording(
    std::span<const std::string> hotwords) {
  // The choice is made once per recording, so a streaming part set later serves only recordings
  // started after it. shared_from_this requires the engine to be owned by a shared_ptr.
  if (StreamingPart* streaming = streaming_part())
    return start_streaming_recording(shared_from_this(), *streaming, hotwords);
  std::unique_ptr<VoiceDetector> vad = create_vad();
  if (!vad) return std::unexpected(std::string("Silero VAD"));
  return std::unique_ptr<Recording>(std::make_unique<OfflineRecording>(shared_from_this(), std::move(vad)));
}

}  // namespace ax::speech
