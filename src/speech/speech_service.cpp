/*
 * Turns environment settings and the program's own location into the folders, manifests and
 * recognisers of speech input, and wires them into one `SpeechService`.
 * `build_host_speech_service` reads the manifests first and returns their error before anything
 * else is made. It then makes a download job for the current set, another for an earlier set if
 * there is one, and a loader callback that turns a models folder into an engine through
 * `load_host_speech_engine`. That loader takes its recognisers from `host_speech_backend`.
 */
#include "speech/speech_service.hpp"

#include "common/env.hpp"
#include "common/files.hpp"
#include "connectors/connector_products.hpp"
#include "speech_kit/fake_recognisers.hpp"
#include "speech_kit/sherpa_library.hpp"
#include "speech_kit/site_fetch.hpp"

#include <cstdlib>
#include <system_error>

namespace ax {

namespace fs = std::filesystem;

// Without the setting, the home folder is HOME, then USERPROFILE, then ".", which makes the result
// relative to the working directory.
fs::path speech_data_folder() {
  if (auto dir = read_env_nonempty("AMBRODYN_SPEECH_DIR")) return *dir;
  std::string home = read_env_nonempty("HOME").value_or(read_env_nonempty("USERPROFILE").value_or("."));
  return fs::path(home) / ".ambrodyn" / "speech";
}

std::string speech_base_url() {
  std::string base = read_env_nonempty("PELORCAST_SPEECH_BASE_URL").value_or(maker_site_url() + "/downloads/speech/");
  if (!base.ends_with("/")) base += "/";
  return base;
}

// For a program at /opt/p/bin/ax-host the candidates are /opt/p/bin/speech-sets, then
// /opt/p/share/pelorcast/speech-sets. The error code is passed so that a candidate which can't be
// examined counts as absent and does not throw.
std::optional<fs::path> installed_speech_sets_folder(const fs::path& program) {
  const fs::path folder = program.parent_path();
  std::error_code ec;
  for (const fs::path& candidate : {folder / "speech-sets", folder.parent_path() / "share" / "pelorcast" / "speech-sets"})
    if (fs::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> speech_sets_folder() {
  // The setting is returned without a check that the folder exists, so a wrong path shows up later
  // as "bad_builtin_manifest" and not as "no_speech_sets".
  if (auto dir = read_env_nonempty("PELORCAST_SPEECH_MANIFESTS")) return fs::path(*dir);
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return installed_speech_sets_folder(program);
}

Result<speech::BuiltinManifests> host_speech_manifests() {
  auto folder = speech_sets_folder();
  if (!folder) return fail("no_speech_sets", std::string(kNoSpeechSetsText));
  auto current = read_file(*folder / "current.json");
  if (!current) return fail("bad_builtin_manifest", "the built-in model set manifest: " + current.error().message);
  // Without an earlier set nothing installed before is reused.
  std::error_code ec;
  // The reader takes two texts, so the current one fills both places. A failed existence check
  // also counts as no earlier set; a file that exists but can't be read is an error below.
  if (!fs::exists(*folder / "earlier.json", ec)) return speech::read_builtin_manifests(*current, *current);
  auto earlier = read_file(*folder / "earlier.json");
  if (!earlier) return fail("bad_builtin_manifest", "the built-in previous model set manifest: " + earlier.error().message);
  return speech::read_builtin_manifests(*current, *earlier);
}

speech::BackendSource host_speech_backend() {
  if (read_env_nonempty("PELORCAST_SPEECH_RECOGNISERS").value_or("") == "fake") {
    return []() -> std::expected<speech::BackendHandle, std::string> {
      auto library = speech::sherpa_backend();
      if (!library) return std::unexpected(library.error());
      auto script = std::make_shared<speech::FakeScript>();
      // PELORCAST_SPEECH_FAKE_THROWS=N: the first N offline decodes throw,
      // to see a failing job answered while the host runs on;
      // PELORCAST_SPEECH_FAKE_DECODE_MS: each offline decode takes that long.
      if (auto throws = read_env_nonempty("PELORCAST_SPEECH_FAKE_THROWS")) script->throw_decodes = std::atoi(throws->c_str());
      if (auto ms = read_env_nonempty("PELORCAST_SPEECH_FAKE_DECODE_MS")) script->decode_ms = std::atoi(ms->c_str());
      return speech::make_fake_backend(std::move(script), *library);
    };
  }
  return [] { return speech::sherpa_backend(); };
}

std::expected<speech::RecognitionEngineHandle, speech::EngineError> load_host_speech_engine(
    const fs::path& models_folder, int threads, int max_seconds) {
  return speech::load_speech_engine(models_folder, speech::host_engine_options(threads, max_seconds),
                                    host_speech_backend());
}

Result<std::shared_ptr<speech::SpeechService>> build_host_speech_service() {
  auto manifests = host_speech_manifests();
  if (!manifests) return std::unexpected(manifests.error());
  fs::path data = speech_data_folder();
  std::string base = speech_base_url();
  auto fetcher = speech::make_site_fetcher();
  auto space = std::make_shared<speech::StatvfsFreeSpace>();
  // Captures by reference, so it must not outlive this function. Both jobs share one fetcher and
  // one free-space probe.
  auto job = [&](const speech::Manifest& manifest, std::vector<speech::Manifest> earlier) {
    auto j = std::make_unique<speech::DownloadJob>();
    j->data_folder = data;
    j->manifest = manifest;
    j->base_url = base;
    j->earlier_sets = std::move(earlier);
    j->fetcher = fetcher;
    j->free_space = space;
    return j;
  };
  speech::SpeechServiceConfig config;
  std::vector<speech::Manifest> reuse;
  // Only the current set's job may reuse files of the earlier set; the earlier set's own job gets
  // an empty list.
  if (manifests->earlier) reuse.push_back(*manifests->earlier);
  config.current = job(manifests->current, reuse);
  if (manifests->earlier) config.earlier = job(*manifests->earlier, {});
  // The limit is copied into the loader because `config` is moved away below and the loader lives
  // on inside it.
  config.loader = [limit = config.recording_length_limit](
                      const fs::path& folder) -> std::expected<speech::EngineHandle, std::string> {
    auto engine = load_host_speech_engine(folder, speech::speech_thread_count(), static_cast<int>(limit));
    if (!engine) return std::unexpected(engine.error().message());
    return speech::EngineHandle(*engine);
  };
  return speech::SpeechService::create(std::move(config));
}

}  // namespace ax
