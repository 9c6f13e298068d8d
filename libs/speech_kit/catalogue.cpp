/*
 * Turns a folder of model files into a running recognition engine and works out how many threads
 * speech work may use. load_speech_engine resolves files through model_file_path, asks the backend
 * source for a backend, builds the recognisers into an EngineParts one after another, and hands
 * those parts to the engine, which then creates its voice detector. make_streaming_part builds the
 * streaming recogniser and can also be called on its own. Failures travel as plain text until
 * load_speech_engine wraps them in an EngineError. The first failure ends a load.
 */
#include "speech_kit/catalogue.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "speech_kit/models.hpp"

namespace ax::speech {

namespace fs = std::filesystem;

namespace {

std::string join_relative(std::string_view folder, std::string_view file) {
  return std::string(folder) + "/" + std::string(file);
}

// Strips spaces, tabs, CR and LF from both ends, so text with CRLF line ends reads the same as
// text with LF. Input made of nothing else gives an empty string.
std::string trim_ascii(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return std::string(text.substr(b, e - b));
}

// Each failure of load_speech_engine passes through here, so its callers see one error kind and
// only the text tells the causes apart.
EngineError not_loaded(std::string text) {
  return EngineError{EngineError::Kind::ModelsNotLoaded, std::move(text), 0};
}

}  // namespace

// Fields not set here keep their defaults: both optional models are wanted, with hotwords on for
// Parakeet and off for streaming.
EngineOptions host_engine_options(int threads, int max_seconds) {
  EngineOptions options;
  options.threads = threads;
  options.max_seconds = max_seconds;
  return options;
}

// Counts distinct (physical id, core id) pairs, so logical processors that share a core count
// once. Four blocks with physical id 0 and core ids 0, 0, 1, 1 give 2; ten distinct pairs are
// capped at 6.
int speech_thread_count_from(const std::optional<std::string>& cpuinfo, unsigned logical) {
  if (cpuinfo) {
    std::set<std::pair<std::string, std::string>> cores;
    // A block without a "physical id" counts under "".
    std::string core, physical;
    bool has_core = false;
    auto end_block = [&] {
      // The pair is needed because core ids repeat between processor packages. A block without a
      // "core id" adds nothing, and if no block has one the count falls back to the logical
      // processors.
      if (has_core) cores.emplace(physical, core);
      has_core = false;
      core.clear();
      physical.clear();
    };
    std::string_view text = *cpuinfo;
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      std::string trimmed = trim_ascii(line);
      if (trimmed.empty()) {
        end_block();
        continue;
      }
      std::size_t colon = trimmed.find(':');
      if (colon == std::string::npos) continue;
      std::string key = trim_ascii(std::string_view(trimmed).substr(0, colon));
      std::string value = trim_ascii(std::string_view(trimmed).substr(colon + 1));
      if (key == "core id") {
        core = value;
        has_core = true;
      }
      if (key == "physical id") physical = value;
    }
    // Text that ends without a blank line still has its last block open. After a blank line this
    // call does nothing, as has_core is already false.
    end_block();
    if (!cores.empty()) return static_cast<int>(std::clamp<std::size_t>(cores.size(), 1, 6));
  }
  // An unknown count is taken as 2 and gives 1 thread. One logical processor halves to 0 and is
  // raised to 1; 16 halve to 8 and are cut to 6.
  unsigned n = logical == 0 ? 2 : logical;
  return static_cast<int>(std::clamp<unsigned>(n / 2, 1, 6));
}

int speech_thread_count() {
  auto text = read_file("/proc/cpuinfo");
  // sysconf answers -1 on failure, which must become 0 before the cast, or it would turn into a
  // huge unsigned count.
  long logical = ::sysconf(_SC_NPROCESSORS_ONLN);
  return speech_thread_count_from(text ? std::optional<std::string>(*text) : std::nullopt,
                                  logical > 0 ? static_cast<unsigned>(logical) : 0);
}

std::expected<std::string, std::string> model_file_path(const fs::path& models_folder, std::string_view relative) {
  fs::path path = models_folder / fs::path(std::string(relative));
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined answers false instead of
  // throwing, so it is reported as missing too.
  if (!fs::is_regular_file(path, ec)) return std::unexpected(std::string(relative) + " is missing");
  return path.string();
}

bool streaming_model_present(const fs::path& models_folder) {
  // One absent file is enough for false. This looks at presence only; a damaged file shows up
  // later, in make_streaming_part.
  for (std::string_view file : {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"})
    if (!model_file_path(models_folder, join_relative(kStreamingModelFolder, file))) return false;
  return true;
}

// Lines that do not parse are skipped without an error, so a table can come back short or empty;
// only a failed read is an error. When a token appears twice, the later line wins.
std::expected<TokenTable, std::string> read_model_tokens(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error().message);
  TokenTable out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string line = trim_ascii(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Splitting at the last space lets a token contain spaces: "a b 7" maps "a b" to 7.
    std::size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0) continue;
    std::string_view id_text = std::string_view(line).substr(space + 1);
    // from_chars does not accept a leading plus sign, so "+12" would otherwise be dropped.
    if (id_text.starts_with('+')) id_text.remove_prefix(1);
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // The whole field must be a number that fits 32 bits: "5x" fails the end check, and "-1" and
    // 4294967296 fail in from_chars.
    if (ec != std::errc() || end != id_text.data() + id_text.size() || id_text.empty()) continue;
    out[line.substr(0, space)] = id;
  }
  return out;
}

std::expected<std::unique_ptr<StreamingPart>, std::string> make_streaming_part(const fs::path& models_folder,
                                                                               const StreamingOptions& options,
                                                                               RecogniserBackend& backend) {
  StreamingModel model;
  // Each file name is paired with the model field that receives its full path; the first missing
  // file ends the call before the backend is used.
  for (auto [file, slot] : {std::pair<std::string_view, std::string*>{"encoder.int8.onnx", &model.encoder},
                            {"decoder.onnx", &model.decoder},
                            {"joiner.int8.onnx", &model.joiner},
                            {"tokens.txt", &model.tokens}}) {
    auto path = model_file_path(models_folder, join_relative(kStreamingModelFolder, file));
    if (!path) return std::unexpected(path.error());
    *slot = *path;
  }
  model.threads = std::max(options.threads, 1);
  model.hotwords = options.hotwords;
  model.max_active_paths = std::max(options.max_active_paths, 1);
  model.hotword_score = options.hotword_score;
  auto part = std::make_unique<StreamingPart>();
  // The token table is read only when hotwords are on; otherwise the part keeps its default tokens
  // and scores.
  if (options.hotwords) {
    auto tokens = read_model_tokens(model.tokens);
    if (!tokens) return std::unexpected("the streaming model's tokens: " + tokens.error());
    part->tokens = std::move(*tokens);
    // The model's subword vocabulary, when its set carries one: without it
    // hotwords are encoded by merges over the token table.
    std::error_code ec;
    const fs::path vocabulary = models_folder / std::string(kStreamingModelFolder) / std::string(kSubwordListFile);
    // The vocabulary is optional, so a failed read is passed over. The scores are built against
    // part->tokens, which must be filled before this.
    if (fs::is_regular_file(vocabulary, ec))
      if (auto list = read_file(vocabulary)) part->scores = build_subword_scores(*list, part->tokens);
  }
  part->recogniser = backend.create_streaming(model);
  if (!part->recogniser) return std::unexpected(std::string("the streaming model"));
  return part;
}

std::expected<RecognitionEngineHandle, EngineError> load_speech_engine(const fs::path& models_folder,
                                                                       const EngineOptions& options,
                                                                       const BackendSource& backend_source) {
  OfflineModel fire_red;
  fire_red.kind = OfflineModel::Kind::FireRed;
  // The required model's files are looked up before the backend is asked for, so a folder without
  // them fails early and cheaply.
  for (auto [file, slot] : {std::pair<std::string_view, std::string*>{"encoder.int8.onnx", &fire_red.encoder},
                            {"decoder.int8.onnx", &fire_red.decoder},
                            {"tokens.txt", &fire_red.tokens}}) {
    auto path = model_file_path(models_folder, join_relative(kFireRedFolder, file));
    if (!path) return std::unexpected(not_loaded(path.error()));
    *slot = *path;
  }
  fire_red.threads = std::max(options.threads, 1);

  auto backend = backend_source();
  if (!backend) return std::unexpected(not_loaded(backend.error()));

  EngineParts parts;
  parts.backend = *backend;
  parts.fire_red = parts.backend->create_offline(fire_red);
  if (!parts.fire_red) return std::unexpected(not_loaded("FireRedASR2"));

  std::string parakeet_tokens_path;
  if (options.load_parakeet) {
    OfflineModel parakeet;
    parakeet.kind = OfflineModel::Kind::Parakeet;
    for (auto [file, slot] : {std::pair<std::string_view, std::string*>{"encoder.int8.onnx", &parakeet.encoder},
                              {"decoder.int8.onnx", &parakeet.decoder},
                              {"joiner.int8.onnx", &parakeet.joiner},
                              {"tokens.txt", &parakeet.tokens}}) {
      auto path = model_file_path(models_folder, join_relative(kParakeetFolder, file));
      if (!path) return std::unexpected(not_loaded(path.error()));
      *slot = *path;
    }
    parakeet.threads = std::max(options.threads, 1);
    parakeet.hotwords = options.parakeet_hotwords;
    parakeet.max_active_paths = std::max(options.max_active_paths, 1);
    parakeet.hotword_score = options.parakeet_hotword_score;
    // The model description ends with this block, and the path is needed again below to read the
    // token table.
    parakeet_tokens_path = parakeet.tokens;
    parts.parakeet = parts.backend->create_offline(parakeet);
    if (!parts.parakeet) return std::unexpected(not_loaded("Parakeet"));
  }

  auto vad_path = model_file_path(models_folder, kVadFile);
  if (!vad_path) return std::unexpected(not_loaded(vad_path.error()));
  parts.vad.model = *vad_path;

  if (options.load_parakeet && options.parakeet_hotwords) {
    auto tokens = read_model_tokens(parakeet_tokens_path);
    if (!tokens) return std::unexpected(not_loaded("Parakeet's tokens: " + tokens.error()));
    parts.parakeet_tokens = std::move(*tokens);
    parts.has_parakeet_tokens = true;
  }

  // An incomplete streaming model is skipped and the load goes on without it. Once all four files
  // are there, a failure to build it fails the whole load.
  if (options.load_streaming_model && streaming_model_present(models_folder)) {
    // Filled by position, so the order must follow the fields of StreamingOptions: threads,
    // hotwords, active paths, score.
    StreamingOptions streaming{options.streaming_threads, options.streaming_hotwords, options.max_active_paths,
                               options.streaming_hotword_score};
    auto part = make_streaming_part(models_folder, streaming, *parts.backend);
    if (!part) return std::unexpected(not_loaded(part.error()));
    parts.streaming = std::move(*part);
  }

  parts.max_seconds = options.max_seconds;
  parts.streaming_hotword_score = options.streaming_hotword_score;
  parts.max_active_paths = options.max_active_paths;
  parts.streaming_hotwords = options.streaming_hotwords;
  parts.threads = std::max(options.threads, 1);
  parts.streaming_threads = std::max(options.streaming_threads, 1);
  auto engine = std::make_shared<RecognitionEngine>(std::move(parts));
  // The detector is created by the engine itself, from the path put into parts.vad, so this can
  // only follow the move of the parts. On failure the new engine is dropped.
  if (!engine->create_vad()) return std::unexpected(not_loaded("Silero VAD"));
  return engine;
}

}  // namespace ax::speech
