/*
 * Builds a recognition backend whose text can be worked out from the samples beforehand.
 * FakeBackend makes the offline and streaming recognisers and the detector; both kinds of
 * recogniser find words through said_codes, said_words and joined. They share one script and read
 * it while they run, so a changed delay, failure count or lag also reaches objects already made.
 * EnergyDetector does not use the script: accept and flush pass audio to step, which opens
 * segments and has close queue them for take_segment.
 */
#include "speech_kit/fake_recognisers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace ax::speech {

namespace {

constexpr std::array<std::string_view, 25> kWords = {
    "alpha", "bravo", "charlie", "delta", "echo",  "foxtrot", "golf",   "hotel",  "india",
    "juliet", "kilo", "lima",    "mike",  "november", "oscar", "papa",  "quebec", "romeo",
    "sierra", "tango", "uniform", "victor", "whiskey", "xray",  "你好"};
// Must stay one above the last word's code: said_words tests for it before the list lookup, so a
// 26th word could never be said.
constexpr int kChangeOfMind = 26;
constexpr std::size_t kMinRun = 160;
constexpr std::size_t kStreamStep = 2560;

// The word codes said by the samples, in order (kChangeOfMind included).
std::vector<int> said_codes(std::span<const float> samples) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < samples.size()) {
    // Undoes the division by 32768 and drops the sign, so a run may swing between 3000 and -3000
    // and still count as one.
    long value = std::lround(std::fabs(samples[i]) * 32768.0f);
    std::size_t j = i;
    while (j < samples.size() && std::lround(std::fabs(samples[j]) * 32768.0f) == value) ++j;
    // 200 samples of 3000 give code 3, "charlie"; 159 of them give nothing. Adjacent runs of the
    // same word merge into one, so saying a word twice needs another value between them.
    if (value != 0 && value % 1000 == 0 && j - i >= kMinRun) {
      long k = value / 1000;
      if (k >= 1 && k <= kChangeOfMind) out.push_back(static_cast<int>(k));
    }
    i = j;
  }
  return out;
}

std::vector<std::string> said_words(std::span<const float> samples) {
  std::vector<std::string> words;
  for (int code : said_codes(samples)) {
    if (code == kChangeOfMind) {
      // Codes 1, 2, 26 become "alpha fixed"; with no word before it, the code is ignored.
      if (!words.empty()) words.back() = "fixed";
      continue;
    }
    words.emplace_back(kWords[static_cast<std::size_t>(code - 1)]);
  }
  return words;
}

// The bytes of "你好" lie outside a to z and pass through unchanged.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

class FakeOffline : public OfflineRecogniser {
 public:
  FakeOffline(FakeScriptHandle script, bool english) : script_(std::move(script)), english_(english) {}

  std::string decode(std::span<const float> samples, std::string_view hotwords) override {
    int now = ++script_->running;
    int most = script_->most_running.load();
    // Raises the peak only while ours is higher. A failed exchange reloads `most`, so a larger
    // peak from another thread ends the loop.
    while (now > most && !script_->most_running.compare_exchange_weak(most, now)) {
    }
    // Logged before the delay and the scripted failure, so decodes that throw are in the log too.
    script_->note(FakeScript::Decode{english_, samples.size(), std::string(hotwords)});
    // Lowers the running count on every way out, including a throw.
    struct Leave {
      FakeScript& s;
      ~Leave() { --s.running; }
    } leave{*script_};
    if (script_->while_decoding) script_->while_decoding();
    if (int ms = script_->decode_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    int throws = script_->throw_decodes.load();
    // Takes one failure from the count without letting parallel decodes push it below zero.
    // `throws` keeps the value from before the decrement, so a count of 2 fails exactly two
    // decodes.
    while (throws > 0 && !script_->throw_decodes.compare_exchange_weak(throws, throws - 1)) {
    }
    if (throws > 0) throw std::runtime_error("the stand-in recogniser was told to fail");

    std::vector<std::string> words = said_words(samples);
    std::string text = words.empty() ? fmt::format("heard {:.1f} seconds", samples.size() / 16000.0) : joined(words);
    if (!english_) return "<sil>" + upper_ascii(text);
    if (text.find("你好") != std::string::npos) return {};
    // The text is never empty here and starts with a lower-case ASCII letter, because the Chinese
    // word has already returned; the subtraction relies on both.
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
  }

 private:
  FakeScriptHandle script_;
  bool english_;
};

class FakeStream : public StreamingStream {
 public:
  explicit FakeStream(FakeScriptHandle script) : script_(std::move(script)) {}
  void accept(std::span<const float> samples) override { samples_.insert(samples_.end(), samples.begin(), samples.end()); }
  void input_finished() override { finished_ = true; }
  bool ready() override {
    std::size_t left = samples_.size() - decoded_;
    // A negative lag counts as 0, since the cast would otherwise make it huge. With a lag of 1000,
    // a step waits for 3560 undecoded samples; once input has finished, any rest will do.
    std::size_t lag = finished_ ? 0 : static_cast<std::size_t>(std::max(script_->stream_lag.load(), 0));
    return left >= kStreamStep + lag || (finished_ && left > 0);
  }
  void decode() override { decoded_ += std::min(kStreamStep, samples_.size() - decoded_); }
  // Reads everything decoded so far afresh, so a run split between steps is still whole and a
  // later code can change an earlier word.
  std::string text() override { return joined(said_words(std::span<const float>(samples_).first(decoded_))); }

 private:
  FakeScriptHandle script_;
  std::vector<float> samples_;
  std::size_t decoded_ = 0;
  bool finished_ = false;
};

class FakeStreaming : public StreamingRecogniser {
 public:
  explicit FakeStreaming(FakeScriptHandle script) : script_(std::move(script)) {}
  std::unique_ptr<StreamingStream> create_stream(std::string_view) override {
    return std::make_unique<FakeStream>(script_);
  }

 private:
  FakeScriptHandle script_;
};

// Speech is any non-zero sample in a window.
class EnergyDetector : public VoiceDetector {
 public:
  // Durations become sample counts, 0.5 s at 16,000 per second being 8000; the window is already
  // in samples and must be above 0, or accept would loop forever.
  explicit EnergyDetector(const VadSettings& settings)
      : window_(static_cast<std::size_t>(settings.window)),
        min_silence_(static_cast<std::size_t>(settings.min_silence * static_cast<float>(settings.sample_rate))),
        min_speech_(static_cast<std::size_t>(settings.min_speech * static_cast<float>(settings.sample_rate))),
        max_speech_(static_cast<std::size_t>(settings.max_speech * static_cast<float>(settings.sample_rate))) {}

  void accept(std::span<const float> samples) override {
    // Audio is kept for the detector's whole life, so indexes into it are also positions from the
    // first sample accepted.
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    while (samples_.size() - seen_ >= window_) step(window_);
  }
  bool detected() override { return in_speech_; }
  std::optional<CutSegment> take_segment() override {
    if (done_.empty()) return std::nullopt;
    CutSegment out = std::move(done_.front());
    done_.pop_front();
    return out;
  }
  void flush() override {
    if (samples_.size() > seen_) step(samples_.size() - seen_);
    // Ends at the last speech window, leaving trailing silence out of the segment.
    if (in_speech_) close(speech_end_);
  }

 private:
  void step(std::size_t n) {
    bool speech = false;
    for (std::size_t i = seen_; i < seen_ + n; ++i)
      if (samples_[i] != 0.0f) speech = true;
    if (speech) {
      if (!in_speech_) {
        in_speech_ = true;
        speech_start_ = seen_;
      }
      speech_end_ = seen_ + n;
      // Speech that goes on after this cut opens a new segment at the next window.
      if (speech_end_ - speech_start_ >= max_speech_) close(speech_end_);
    } else if (in_speech_ && seen_ + n - speech_end_ >= min_silence_) {
      // Silence is counted in whole windows: with 8000 samples required and windows of 512, the
      // 16th silent window (8192) closes the segment.
      close(speech_end_);
    }
    seen_ += n;
  }
  void close(std::size_t end) {
    in_speech_ = false;
    // The speech state is already cleared, so a dropped segment ends as well. With a minimum of
    // 4000, seven windows (3584) are dropped and eight (4096) kept.
    if (end - speech_start_ < min_speech_) return;
    CutSegment segment;
    segment.start = static_cast<std::int32_t>(speech_start_);
    segment.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(speech_start_),
                           samples_.begin() + static_cast<std::ptrdiff_t>(end));
    done_.push_back(std::move(segment));
  }

  std::size_t window_, min_silence_, min_speech_, max_speech_;
  std::vector<float> samples_;
  std::size_t seen_ = 0;
  bool in_speech_ = false;
  std::size_t speech_start_ = 0, speech_end_ = 0;
  std::deque<CutSegment> done_;
};

class FakeBackend : public RecogniserBackend {
 public:
  FakeBackend(FakeScriptHandle script, BackendHandle detectors)
      : script_(std::move(script)), detectors_(std::move(detectors)) {}

  std::unique_ptr<OfflineRecogniser> create_offline(const OfflineModel& model) override {
    bool english = model.kind == OfflineModel::Kind::Parakeet;
    if (english ? script_->fail_parakeet.load() : script_->fail_fire_red.load()) return nullptr;
    return std::make_unique<FakeOffline>(script_, english);
  }
  std::unique_ptr<StreamingRecogniser> create_streaming(const StreamingModel&) override {
    if (script_->fail_streaming.load()) return nullptr;
    return std::make_unique<FakeStreaming>(script_);
  }
  std::unique_ptr<VoiceDetector> create_vad(const VadSettings& settings, float buffer_seconds) override {
    // Tested before `detectors_`, so the scripted failure also covers detectors from another
    // backend.
    if (script_->fail_vad.load()) return nullptr;
    if (detectors_) return detectors_->create_vad(settings, buffer_seconds);
    return std::make_unique<EnergyDetector>(settings);
  }

 private:
  FakeScriptHandle script_;
  BackendHandle detectors_;
};

}  // namespace

// The result fits 16 bits only up to k = 32.
std::int16_t fake_word_sample(int k) { return static_cast<std::int16_t>(1000 * k); }

std::string_view fake_word(int k) {
  if (k >= 1 && k <= static_cast<int>(kWords.size())) return kWords[static_cast<std::size_t>(k - 1)];
  return {};
}

std::vector<FakeScript::Decode> FakeScript::decodes() const {
  // Copies under the lock, so the caller can read the result while decodes go on.
  std::lock_guard hold(lock_);
  return decodes_;
}

int FakeScript::fire_red_decodes() const {
  std::lock_guard hold(lock_);
  int n = 0;
  for (const Decode& d : decodes_) n += d.english ? 0 : 1;
  return n;
}

void FakeScript::note(Decode decode) {
  std::lock_guard hold(lock_);
  decodes_.push_back(std::move(decode));
}

// `script` must not be empty, as every create call reads it; `detectors` supplies detectors only,
// never recognisers.
BackendHandle make_fake_backend(FakeScriptHandle script, BackendHandle detectors) {
  return std::make_shared<FakeBackend>(std::move(script), std::move(detectors));
}

}  // namespace ax::speech
