// Stand-in recognisers, for tests and for a host asked to recognise without
// real models (PELORCAST_SPEECH_RECOGNISERS=fake).
//
// Their text comes from the samples: a run of at least 160 equal samples of
// magnitude 1000·k "says" word k of a fixed list (k = 1 … 24: "alpha" …
// "xray", k = 25: "你好"); k = 26 makes the streaming recogniser change its
// mind about the word before it (which becomes "fixed"). Stretches with no
// such run are heard as "heard N.N seconds". The offline recogniser writes
// upper case as the real one does ("ALPHA BRAVO", cleaned by the engine);
// the English one capitalises and ends with a stop ("Alpha bravo."), and
// gives nothing for a Chinese stretch. The streaming recogniser decodes in
// steps of 2,560 samples (later by the script's lag) and writes lower case.
//
// The detector is either a plain energy detector (a window of 512 samples
// with any non-zero sample is speech; 0.5 s of silence ends a segment, one
// shorter than 0.25 s is dropped) or the real one of another backend.
//
// A shared `FakeScript` scripts them (slow decodes, decodes that throw,
// recognisers that fail to be made) and logs every offline decode.
//
// Thread safety: the script and the recognisers may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "speech_kit/recognisers.hpp"

namespace ax::speech {

// The sample value that says word k.
std::int16_t fake_word_sample(int k);
std::string_view fake_word(int k);

struct FakeScript {
  std::atomic<int> decode_ms{0};      // each offline decode takes this long
  std::atomic<int> throw_decodes{0};  // the next this many offline decodes throw
  std::atomic<bool> fail_fire_red{false};
  std::atomic<bool> fail_parakeet{false};
  std::atomic<bool> fail_streaming{false};
  std::atomic<bool> fail_vad{false};
  // The streaming recogniser's text lags this many samples behind.
  std::atomic<int> stream_lag{0};
  // Runs inside every offline decode (set before the recognisers are used).
  std::function<void()> while_decoding;

  struct Decode {
    bool english = false;  // the English recogniser
    std::size_t samples = 0;
    std::string hotwords;
  };
  std::vector<Decode> decodes() const;
  int fire_red_decodes() const;
  // Decodes running right now, and the most that ever ran at once.
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};

  void note(Decode decode);

 private:
  mutable std::mutex lock_;
  std::vector<Decode> decodes_;
};

using FakeScriptHandle = std::shared_ptr<FakeScript>;

// `detectors`: where real detectors come from; empty: the energy detector.
BackendHandle make_fake_backend(FakeScriptHandle script, BackendHandle detectors = nullptr);

}  // namespace ax::speech
