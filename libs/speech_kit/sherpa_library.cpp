#include "speech_kit/sherpa_library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <system_error>

#include "common/env.hpp"

namespace ax::speech {

namespace fs = std::filesystem;

namespace {

// Declarations for the parts of the library's C interface used here. The
// library reads these configurations by value through a pointer; the
// trailing reserve keeps any member a later release appends zeroed.
extern "C" {
struct SherpaSileroVadConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};
struct SherpaVadConfig {
  SherpaSileroVadConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  SherpaSileroVadConfig ten_vad;  // same shape; unused (no model)
  unsigned char reserve[256];
};
struct SherpaSpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};
using SherpaVad = void;
}

struct SherpaApi {
  void* handle = nullptr;
  SherpaVad* (*create_vad)(const SherpaVadConfig*, float) = nullptr;
  void (*destroy_vad)(const SherpaVad*) = nullptr;
  void (*vad_accept)(const SherpaVad*, const float*, std::int32_t) = nullptr;
  std::int32_t (*vad_empty)(const SherpaVad*) = nullptr;
  std::int32_t (*vad_detected)(const SherpaVad*) = nullptr;
  void (*vad_pop)(const SherpaVad*) = nullptr;
  const SherpaSpeechSegment* (*vad_front)(const SherpaVad*) = nullptr;
  void (*destroy_segment)(const SherpaSpeechSegment*) = nullptr;
  void (*vad_flush)(const SherpaVad*) = nullptr;
};

template <typename F>
bool bind(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out) missing = name;
  return out != nullptr;
}

std::expected<SherpaApi, std::string> open_library() {
  std::string first_error;
  for (const fs::path& candidate : sherpa_library_candidates()) {
    bool plain = !candidate.has_parent_path();
    std::error_code ec;
    if (!plain && !fs::is_regular_file(candidate, ec)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // A file that is there but does not load says why; a plain name that
      // the system does not find only means it is not installed.
      if (!plain && first_error.empty()) {
        const char* why = ::dlerror();
        first_error = "the speech library did not load: " + std::string(why ? why : candidate.string());
      }
      continue;
    }
    SherpaApi api;
    api.handle = handle;
    std::string missing;
    bool ok = bind(handle, "SherpaOnnxCreateVoiceActivityDetector", api.create_vad, missing) &&
              bind(handle, "SherpaOnnxDestroyVoiceActivityDetector", api.destroy_vad, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", api.vad_accept, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorEmpty", api.vad_empty, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorDetected", api.vad_detected, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorPop", api.vad_pop, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorFront", api.vad_front, missing) &&
              bind(handle, "SherpaOnnxDestroySpeechSegment", api.destroy_segment, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorFlush", api.vad_flush, missing);
    if (!ok) {
      ::dlclose(handle);
      if (first_error.empty()) first_error = "the speech library lacks " + missing;
      continue;
    }
    return api;
  }
  if (!first_error.empty()) return std::unexpected(first_error);
  return std::unexpected("the speech library (" + std::string(kSherpaLibraryName) + ") is not installed");
}

class SherpaVoiceDetector : public VoiceDetector {
 public:
  SherpaVoiceDetector(const SherpaApi& api, SherpaVad* vad) : api_(api), vad_(vad) {}
  ~SherpaVoiceDetector() override { api_.destroy_vad(vad_); }

  void accept(std::span<const float> samples) override {
    if (!samples.empty()) api_.vad_accept(vad_, samples.data(), static_cast<std::int32_t>(samples.size()));
  }
  bool detected() override { return api_.vad_detected(vad_) != 0; }
  std::optional<CutSegment> take_segment() override {
    if (api_.vad_empty(vad_)) return std::nullopt;
    const SherpaSpeechSegment* front = api_.vad_front(vad_);
    CutSegment out;
    if (front) {
      out.start = front->start;
      if (front->samples && front->n > 0) out.samples.assign(front->samples, front->samples + front->n);
      api_.destroy_segment(front);
    }
    api_.vad_pop(vad_);
    return out;
  }
  void flush() override { api_.vad_flush(vad_); }

 private:
  SherpaApi api_;
  SherpaVad* vad_;
};

class SherpaBackend : public RecogniserBackend {
 public:
  explicit SherpaBackend(SherpaApi api) : api_(api) {}

  std::unique_ptr<OfflineRecogniser> create_offline(const OfflineModel&) override { return nullptr; }
  std::unique_ptr<StreamingRecogniser> create_streaming(const StreamingModel&) override { return nullptr; }

  std::unique_ptr<VoiceDetector> create_vad(const VadSettings& settings, float buffer_seconds) override {
    SherpaVadConfig config{};
    config.silero_vad.model = settings.model.c_str();
    config.silero_vad.threshold = settings.threshold;
    config.silero_vad.min_silence_duration = settings.min_silence;
    config.silero_vad.min_speech_duration = settings.min_speech;
    config.silero_vad.window_size = settings.window;
    config.silero_vad.max_speech_duration = settings.max_speech;
    config.sample_rate = settings.sample_rate;
    config.num_threads = settings.threads;
    config.provider = nullptr;
    config.debug = settings.debug ? 1 : 0;
    SherpaVad* vad = api_.create_vad(&config, buffer_seconds);
    if (!vad) return nullptr;
    return std::make_unique<SherpaVoiceDetector>(api_, vad);
  }

 private:
  SherpaApi api_;
};

}  // namespace

std::vector<fs::path> sherpa_library_candidates() {
  std::vector<fs::path> out;
  if (auto dir = read_env_nonempty("PELORCAST_SHERPA_DIR")) out.push_back(fs::path(*dir) / kSherpaLibraryName);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) out.push_back(exe.parent_path() / "sherpa-onnx" / kSherpaLibraryName);
  out.emplace_back(kSherpaLibraryName);
  return out;
}

std::expected<BackendHandle, std::string> sherpa_backend() {
  // Loaded once: the library stays for the process's life.
  static std::once_flag once;
  static std::expected<BackendHandle, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    auto api = open_library();
    if (!api) {
      loaded = std::unexpected(api.error());
      return;
    }
    loaded = BackendHandle(std::make_shared<SherpaBackend>(*api));
  });
  return loaded;
}

}  // namespace ax::speech
