/*
 * Loads the sherpa-onnx shared library at run time and puts its C functions behind the recogniser
 * interfaces. open_library() walks the candidate paths and fills a table of function pointers,
 * accepted only when complete; sherpa_backend() does so once per process and keeps the result,
 * good or bad. The backend copies that table, fills zeroed configurations from the model settings
 * and wraps the handles it gets back. Each wrapper destroys the handle made for it, while result
 * texts and segments are released within the call that fetched them.
 */
#include "speech_kit/sherpa_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/env.hpp"
#include "common/json.hpp"

namespace ax::speech {

namespace fs = std::filesystem;

namespace {

// Declarations for the parts of the library's C interface used here. The
// library reads these configurations by value through a pointer; the
// trailing reserve keeps any member a later release appends zeroed.
extern "C" {
// Order and width of the members are the agreement with the library. A member moved or resized
// here makes it read wrong values, with no error from compiler or linker.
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
// The samples are the library's memory and last until destroy_segment, so they must be copied
// before that call.
struct SherpaSpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};
using SherpaVad = void;

// The recognisers' configurations, member by member in the library's order.
// Members this program never sets are kept as opaque words of the right
// size; every configuration starts zeroed, which the library reads as its
// defaults.
struct SherpaOfflineRecognizerConfig {
  // Two 32-bit members fill one 8-byte word, so these two are word 0 and transducer_encoder is
  // word 1.
  std::int32_t sample_rate;
  std::int32_t feature_dim;
  const char* transducer_encoder;
  const char* transducer_decoder;
  const char* transducer_joiner;
  const char* paraformer_model;
  const char* nemo_ctc_model;
  // Six opaque words fill places 6 to 11, which puts tdnn_model at 12 and tokens at 13.
  std::uint64_t whisper[6];
  const char* tdnn_model;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  std::uint64_t sense_voice[3];
  std::uint64_t moonshine[5];
  const char* fire_red_encoder;
  const char* fire_red_decoder;
  const char* dolphin_model;
  const char* zipformer_ctc_model;
  std::uint64_t canary[5];
  const char* wenet_ctc_model;
  const char* omnilingual_model;
  const char* medasr_model;
  std::uint64_t funasr_nano[11];
  const char* fire_red_ctc_model;
  std::uint64_t qwen3_asr[8];
  std::uint64_t cohere_transcribe[4];
  const char* lm_model;
  // A lone 32-bit member before a pointer is padded to a full word: this is word 65 and
  // decoding_method word 66.
  float lm_scale;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hr_dict_dir;
  const char* hr_lexicon;
  const char* hr_rule_fsts;
  unsigned char reserve[512];
};
// Offsets are counted in 8-byte words, so this builds only where pointers are 64 bits wide. The
// checks sit after the opaque groups: a wrong count in one of those shifts what follows and stops
// the build. They compare the struct with the numbers written here, not with the library itself.
static_assert(offsetof(SherpaOfflineRecognizerConfig, tokens) == 13 * 8);
static_assert(offsetof(SherpaOfflineRecognizerConfig, fire_red_encoder) == 28 * 8);
static_assert(offsetof(SherpaOfflineRecognizerConfig, decoding_method) == 66 * 8);
static_assert(offsetof(SherpaOfflineRecognizerConfig, hotwords_score) == 69 * 8);
// The last named member, so its offset sums up everything before the reserve.
static_assert(offsetof(SherpaOfflineRecognizerConfig, hr_rule_fsts) == 75 * 8);

struct SherpaOnlineRecognizerConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
  const char* transducer_encoder;
  const char* transducer_decoder;
  const char* transducer_joiner;
  const char* paraformer_encoder;
  const char* paraformer_decoder;
  const char* zipformer2_ctc_model;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  std::int32_t tokens_buf_size;
  const char* nemo_ctc_model;
  const char* t_one_ctc_model;
  const char* decoding_method;
  // This and enable_endpoint share word 19, the first two rules share word 20, and the third is
  // padded to fill word 21. That leaves hotwords_file at 22 and hotwords_score at 23.
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  const char* ctc_fst_graph;
  std::int32_t ctc_fst_max_active;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  const char* hr_dict_dir;
  const char* hr_lexicon;
  const char* hr_rule_fsts;
  unsigned char reserve[512];
};
static_assert(offsetof(SherpaOnlineRecognizerConfig, tokens) == 7 * 8);
static_assert(offsetof(SherpaOnlineRecognizerConfig, debug) == 10 * 8);
static_assert(offsetof(SherpaOnlineRecognizerConfig, decoding_method) == 18 * 8);
static_assert(offsetof(SherpaOnlineRecognizerConfig, hotwords_score) == 23 * 8);
// Also the last named member; it catches a slip in the hotwords and rule members after the score.
static_assert(offsetof(SherpaOnlineRecognizerConfig, hr_rule_fsts) == 33 * 8);

using SherpaHandle = void;
}

// Plain data that each wrapper copies. The copies stay valid because the library is not closed
// once the table is complete. Calls through it do not test for null, which relies on
// open_library() giving out only full tables.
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

  SherpaHandle* (*create_offline)(const SherpaOfflineRecognizerConfig*) = nullptr;
  void (*destroy_offline)(const SherpaHandle*) = nullptr;
  SherpaHandle* (*offline_stream)(const SherpaHandle*) = nullptr;
  SherpaHandle* (*offline_stream_hotwords)(const SherpaHandle*, const char*) = nullptr;
  void (*destroy_offline_stream)(const SherpaHandle*) = nullptr;
  void (*offline_accept)(const SherpaHandle*, std::int32_t, const float*, std::int32_t) = nullptr;
  void (*offline_decode)(const SherpaHandle*, const SherpaHandle*) = nullptr;
  const char* (*offline_json)(const SherpaHandle*) = nullptr;
  void (*destroy_offline_json)(const char*) = nullptr;

  SherpaHandle* (*create_online)(const SherpaOnlineRecognizerConfig*) = nullptr;
  void (*destroy_online)(const SherpaHandle*) = nullptr;
  SherpaHandle* (*online_stream)(const SherpaHandle*) = nullptr;
  SherpaHandle* (*online_stream_hotwords)(const SherpaHandle*, const char*) = nullptr;
  void (*destroy_online_stream)(const SherpaHandle*) = nullptr;
  void (*online_accept)(const SherpaHandle*, std::int32_t, const float*, std::int32_t) = nullptr;
  void (*online_finished)(const SherpaHandle*) = nullptr;
  std::int32_t (*online_ready)(const SherpaHandle*, const SherpaHandle*) = nullptr;
  void (*online_decode)(const SherpaHandle*, const SherpaHandle*) = nullptr;
  const char* (*online_json)(const SherpaHandle*, const SherpaHandle*) = nullptr;
  void (*destroy_online_json)(const char*) = nullptr;
};

// The cast takes its type from the member being filled, and nothing compares that type with the
// real function. A wrong signature in the table therefore binds without complaint and misbehaves
// when called.
template <typename F>
bool bind(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out) missing = name;
  return out != nullptr;
}

// The first candidate that loads and has every function wins. When none does, the first reason
// recorded is returned, as it belongs to the most preferred candidate that gave one.
std::expected<SherpaApi, std::string> open_library() {
  std::string first_error;
  for (const fs::path& candidate : sherpa_library_candidates()) {
    // A name without a folder is left to the system's library search, so there is no file to test.
    // A full path is tested first, and an absent file is passed over without counting as an error.
    bool plain = !candidate.has_parent_path();
    std::error_code ec;
    if (!plain && !fs::is_regular_file(candidate, ec)) continue;
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not in the
    // middle of recognition. RTLD_LOCAL keeps the library's symbols from being used to resolve
    // those of libraries loaded later.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // A file that is there but does not load says why; a plain name that
      // the system does not find only means it is not installed.
      if (!plain && first_error.empty()) {
        // Read before any other dl call, since dlerror() reports the latest failure and then
        // clears it. It may return null, in which case the path is given instead.
        const char* why = ::dlerror();
        first_error = "the speech library did not load: " + std::string(why ? why : candidate.string());
      }
      continue;
    }
    SherpaApi api;
    api.handle = handle;
    std::string missing;
    // The chain stops at the first function not found, so missing holds that one's name and the
    // later members stay null.
    bool ok = bind(handle, "SherpaOnnxCreateVoiceActivityDetector", api.create_vad, missing) &&
              bind(handle, "SherpaOnnxDestroyVoiceActivityDetector", api.destroy_vad, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", api.vad_accept, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorEmpty", api.vad_empty, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorDetected", api.vad_detected, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorPop", api.vad_pop, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorFront", api.vad_front, missing) &&
              bind(handle, "SherpaOnnxDestroySpeechSegment", api.destroy_segment, missing) &&
              bind(handle, "SherpaOnnxVoiceActivityDetectorFlush", api.vad_flush, missing) &&
              bind(handle, "SherpaOnnxCreateOfflineRecognizer", api.create_offline, missing) &&
              bind(handle, "SherpaOnnxDestroyOfflineRecognizer", api.destroy_offline, missing) &&
              bind(handle, "SherpaOnnxCreateOfflineStream", api.offline_stream, missing) &&
              bind(handle, "SherpaOnnxCreateOfflineStreamWithHotwords", api.offline_stream_hotwords, missing) &&
              bind(handle, "SherpaOnnxDestroyOfflineStream", api.destroy_offline_stream, missing) &&
              bind(handle, "SherpaOnnxAcceptWaveformOffline", api.offline_accept, missing) &&
              bind(handle, "SherpaOnnxDecodeOfflineStream", api.offline_decode, missing) &&
              bind(handle, "SherpaOnnxGetOfflineStreamResultAsJson", api.offline_json, missing) &&
              bind(handle, "SherpaOnnxDestroyOfflineStreamResultJson", api.destroy_offline_json, missing) &&
              bind(handle, "SherpaOnnxCreateOnlineRecognizer", api.create_online, missing) &&
              bind(handle, "SherpaOnnxDestroyOnlineRecognizer", api.destroy_online, missing) &&
              bind(handle, "SherpaOnnxCreateOnlineStream", api.online_stream, missing) &&
              bind(handle, "SherpaOnnxCreateOnlineStreamWithHotwords", api.online_stream_hotwords, missing) &&
              bind(handle, "SherpaOnnxDestroyOnlineStream", api.destroy_online_stream, missing) &&
              bind(handle, "SherpaOnnxOnlineStreamAcceptWaveform", api.online_accept, missing) &&
              bind(handle, "SherpaOnnxOnlineStreamInputFinished", api.online_finished, missing) &&
              bind(handle, "SherpaOnnxIsOnlineStreamReady", api.online_ready, missing) &&
              bind(handle, "SherpaOnnxDecodeOnlineStream", api.online_decode, missing) &&
              bind(handle, "SherpaOnnxGetOnlineStreamResultAsJson", api.online_json, missing) &&
              bind(handle, "SherpaOnnxDestroyOnlineStreamResultJson", api.destroy_online_json, missing);
    if (!ok) {
      ::dlclose(handle);
      // Recorded for a plain name too: here the library was found, and saying it is not installed
      // would mislead.
      if (first_error.empty()) first_error = "the speech library lacks " + missing;
      continue;
    }
    return api;
  }
  if (!first_error.empty()) return std::unexpected(first_error);
  return std::unexpected("the speech library (" + std::string(kSherpaLibraryName) + ") is not installed");
}

// Owns the detector handle, and gives it back in the destructor.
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
    // The front segment is an object of its own that must be destroyed, apart from removing the
    // entry from the queue with vad_pop. Leaving out the first would leak, and leaving out the
    // second would return the same segment again.
    const SherpaSpeechSegment* front = api_.vad_front(vad_);
    CutSegment out;
    if (front) {
      out.start = front->start;
      // Copied before the segment is destroyed. A segment without samples keeps its start and
      // comes back with an empty list.
      if (front->samples && front->n > 0) out.samples.assign(front->samples, front->samples + front->n);
      api_.destroy_segment(front);
    }
    // Runs even when no front was given, so a caller looping until nothing is left still moves
    // forward.
    api_.vad_pop(vad_);
    return out;
  }
  void flush() override { api_.vad_flush(vad_); }

 private:
  SherpaApi api_;
  SherpaVad* vad_;
};

// The "text" of a recogniser's result JSON; empty when it has none.
std::string result_text(const char* json) {
  // Null, unparsable JSON, a value that is not an object and a missing or non-string "text" all
  // give an empty string, so a caller cannot tell them from silence.
  if (!json) return {};
  std::optional<Json> parsed = parse_lenient(json);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("text");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The C interface counts in 32 bits. A longer span is cut to 2,147,483,647 samples, about 37 hours
// at 16,000 per second.
std::int32_t sample_count(std::span<const float> samples) {
  return static_cast<std::int32_t>(std::min<std::size_t>(samples.size(), INT32_MAX));
}

// Owns the recogniser handle. It keeps nothing between calls, since decode() makes and destroys
// its own stream, and that lets several threads share one object.
class SherpaOffline : public OfflineRecogniser {
 public:
  SherpaOffline(SherpaApi api, SherpaHandle* recogniser) : api_(api), recogniser_(recogniser) {}
  ~SherpaOffline() override { api_.destroy_offline(recogniser_); }

  std::string decode(std::span<const float> samples, std::string_view hotwords) override {
    // A string_view need not end in a zero byte, which the C function needs, hence the copy.
    std::string words(hotwords);
    SherpaHandle* stream = words.empty() ? api_.offline_stream(recogniser_)
                                         : api_.offline_stream_hotwords(recogniser_, words.c_str());
    // A stream that cannot be made gives empty text, the same answer as audio without words.
    if (!stream) return {};
    api_.offline_accept(stream, kSampleRate, samples.data(), sample_count(samples));
    api_.offline_decode(recogniser_, stream);
    const char* json = api_.offline_json(stream);
    // The text is copied out first; the JSON belongs to the library and is gone after the destroy
    // call.
    std::string text = result_text(json);
    if (json) api_.destroy_offline_json(json);
    api_.destroy_offline_stream(stream);
    return text;
  }

 private:
  SherpaApi api_;
  SherpaHandle* recogniser_;
};

// Owns its stream but only borrows the recogniser, which ready(), decode() and text() all pass on.
// The SherpaStreaming that made it must therefore outlive it. The expected use is to accept
// samples, decode while ready() says so, then read the text, with input_finished() after the last
// samples.
class SherpaStream : public StreamingStream {
 public:
  SherpaStream(SherpaApi api, SherpaHandle* recogniser, SherpaHandle* stream)
      : api_(api), recogniser_(recogniser), stream_(stream) {}
  ~SherpaStream() override { api_.destroy_online_stream(stream_); }

  void accept(std::span<const float> samples) override {
    // An empty span may have a null data pointer, so it is not passed on.
    if (!samples.empty()) api_.online_accept(stream_, kSampleRate, samples.data(), sample_count(samples));
  }
  void input_finished() override { api_.online_finished(stream_); }
  bool ready() override { return api_.online_ready(recogniser_, stream_) != 0; }
  void decode() override { api_.online_decode(recogniser_, stream_); }
  std::string text() override {
    const char* json = api_.online_json(recogniser_, stream_);
    std::string out = result_text(json);
    if (json) api_.destroy_online_json(json);
    return out;
  }

 private:
  SherpaApi api_;
  SherpaHandle* recogniser_;
  SherpaHandle* stream_;
};

// Owns the recogniser that its streams point to, so it has to be destroyed after them.
class SherpaStreaming : public StreamingRecogniser {
 public:
  SherpaStreaming(SherpaApi api, SherpaHandle* recogniser) : api_(api), recogniser_(recogniser) {}
  ~SherpaStreaming() override { api_.destroy_online(recogniser_); }

  std::unique_ptr<StreamingStream> create_stream(std::string_view hotwords) override {
    std::string words(hotwords);
    SherpaHandle* stream = words.empty() ? api_.online_stream(recogniser_)
                                         : api_.online_stream_hotwords(recogniser_, words.c_str());
    // The caller must test for null; no reason is passed on.
    if (!stream) return nullptr;
    return std::make_unique<SherpaStream>(api_, recogniser_, stream);
  }

 private:
  SherpaApi api_;
  SherpaHandle* recogniser_;
};

// Its two members are set once and then only read, so calls from several threads share nothing
// that changes.
class SherpaBackend : public RecogniserBackend {
 public:
  SherpaBackend(SherpaApi api, bool debug) : api_(api), debug_(debug) {}

  std::unique_ptr<OfflineRecogniser> create_offline(const OfflineModel& model) override {
    // Zeroing matters beyond the members set below: unset pointers must be null, and the reserve
    // must hold no stray bytes.
    SherpaOfflineRecognizerConfig config{};
    config.sample_rate = kSampleRate;
    config.feature_dim = 80;
    // The configuration borrows pointers into model, which the caller keeps alive during the
    // create call. None of them may come from a temporary string.
    config.tokens = model.tokens.c_str();
    // Zero or a negative count becomes one thread.
    config.num_threads = std::max(model.threads, 1);
    config.debug = debug_ ? 1 : 0;
    // Only one family of model members is filled. The other stays null, which is how the library
    // can tell which model it is given.
    if (model.kind == OfflineModel::Kind::FireRed) {
      config.fire_red_encoder = model.encoder.c_str();
      config.fire_red_decoder = model.decoder.c_str();
    } else {
      config.transducer_encoder = model.encoder.c_str();
      config.transducer_decoder = model.decoder.c_str();
      config.transducer_joiner = model.joiner.c_str();
      config.model_type = "nemo_transducer";
      // Read on this branch only; for FireRed the hotword settings of the model have no effect.
      // Without hotwords the decoding method stays null and the library uses its default.
      if (model.hotwords) {
        config.decoding_method = "modified_beam_search";
        config.max_active_paths = std::max(model.max_active_paths, 1);
        config.hotwords_score = model.hotword_score;
      }
    }
    SherpaHandle* recogniser = api_.create_offline(&config);
    if (!recogniser) return nullptr;
    return std::make_unique<SherpaOffline>(api_, recogniser);
  }

  std::unique_ptr<StreamingRecogniser> create_streaming(const StreamingModel& model) override {
    SherpaOnlineRecognizerConfig config{};
    config.sample_rate = kSampleRate;
    config.feature_dim = 80;
    config.transducer_encoder = model.encoder.c_str();
    config.transducer_decoder = model.decoder.c_str();
    config.transducer_joiner = model.joiner.c_str();
    config.tokens = model.tokens.c_str();
    config.num_threads = std::max(model.threads, 1);
    config.debug = debug_ ? 1 : 0;
    // Named outright here, then replaced below when hotwords are wanted, because the library
    // applies them only in modified beam search.
    config.decoding_method = "greedy_search";
    // The library does not mark ends of utterances itself, so the three rule members can stay
    // zero.
    config.enable_endpoint = 0;
    if (model.hotwords) {
      config.decoding_method = "modified_beam_search";
      // Beam search needs at least one path, so zero or less becomes one.
      config.max_active_paths = std::max(model.max_active_paths, 1);
      config.hotwords_score = model.hotword_score;
    }
    SherpaHandle* recogniser = api_.create_online(&config);
    if (!recogniser) return nullptr;
    return std::make_unique<SherpaStreaming>(api_, recogniser);
  }

  std::unique_ptr<VoiceDetector> create_vad(const VadSettings& settings, float buffer_seconds) override {
    // Settings go through as given, without the lower bound that the recognisers put on their
    // thread count. Debug output follows the settings here, and not the backend's own flag.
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
    // buffer_seconds goes straight to the library, as the length of audio the detector can hold.
    SherpaVad* vad = api_.create_vad(&config, buffer_seconds);
    if (!vad) return nullptr;
    return std::make_unique<SherpaVoiceDetector>(api_, vad);
  }

 private:
  SherpaApi api_;
  bool debug_;
};

}  // namespace

// Gives the places to look in order of preference: the folder beside the program, then the
// system's search. For a program at /opt/app/bin/tool the first is the library inside
// /opt/app/bin/sherpa-onnx. If the program's own path cannot be read, only the plain name is left.
std::vector<fs::path> sherpa_library_candidates() {
  std::vector<fs::path> out;
  // A folder named by the setting is the only place looked at.
  if (auto dir = read_env_nonempty("PELORCAST_SHERPA_DIR")) return {fs::path(*dir) / kSherpaLibraryName};
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) out.push_back(exe.parent_path() / "sherpa-onnx" / kSherpaLibraryName);
  out.emplace_back(kSherpaLibraryName);
  return out;
}

// Each call makes a new backend, but they all share the one opened library. A failed opening is
// kept as well: later calls return the same error without trying again, so a library installed
// meanwhile is found only after a restart.
std::expected<BackendHandle, std::string> sherpa_backend(bool debug) {
  // Opened once: the library stays for the process's life.
  static std::once_flag once;
  // The empty error only fills the variable until call_once replaces it. Other threads wait there
  // for the opening to end, so none of them reads it.
  static std::expected<SherpaApi, std::string> opened = std::unexpected(std::string());
  std::call_once(once, [] { opened = open_library(); });
  if (!opened) return std::unexpected(opened.error());
  return BackendHandle(std::make_shared<SherpaBackend>(*opened, debug));
}

std::expected<BackendHandle, std::string> sherpa_backend() {
  // Only whether the setting has a value counts; what the value says is not looked at.
  return sherpa_backend(read_env_nonempty("PELORCAST_SPEECH_DEBUG").has_value());
}

}  // namespace ax::speech
