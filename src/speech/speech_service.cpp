#include "speech/speech_service.hpp"

#include "common/env.hpp"
#include "common/files.hpp"
#include "connectors/connector_products.hpp"
#include "speech_kit/fake_recognisers.hpp"
#include "speech_kit/sherpa_library.hpp"
#include "speech_kit/site_fetch.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace ax {

namespace fs = std::filesystem;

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

namespace {

// A manifest of a built-in set from its shape: sizes and part layout, no
// digests (so nothing can match them until they are supplied).
speech::Manifest manifest_from_shape(const speech::BuiltinSetShape& shape) {
  speech::Manifest m;
  m.set = std::string(shape.set);
  m.created = std::string(shape.created);
  m.size = shape.size;
  m.packed = shape.packed;
  std::size_t index = 0;
  for (const auto& f : shape.files) {
    speech::SetFile file{std::string(f.path), f.size, {}, {}};
    for (int p = 0; p < f.parts; ++p) {
      std::uint64_t offset = static_cast<std::uint64_t>(p) * speech::kBuiltinPartSize;
      std::uint64_t size = p + 1 == f.parts ? f.size - offset : speech::kBuiltinPartSize;
      std::string name = fmt::format("{:02}-{:02}.gz", index, p);
      std::optional<std::string> from;
      if (f.served_from != shape.set) from = std::string(f.served_from);
      file.parts.push_back(speech::Part{name, offset, size, {}, 0, {}, from});
    }
    m.files.push_back(std::move(file));
    ++index;
  }
  // The stored sizes are not known part by part: spread the set's over its
  // parts by their share of the unpacked bytes, the last part taking the rest.
  std::uint64_t given = 0;
  speech::Part* last = nullptr;
  for (auto& file : m.files)
    for (auto& part : file.parts) {
      part.packed = static_cast<std::uint64_t>(static_cast<long double>(shape.packed) * part.size / shape.size);
      given += part.packed;
      last = &part;
    }
  if (last) last->packed += shape.packed - given;
  for (const auto& l : shape.licenses)
    m.licenses.push_back({std::string(l.covers), std::string(l.model), std::string(l.license), {}});
  return m;
}

}  // namespace

Result<speech::BuiltinManifests> host_speech_manifests() {
  if (auto dir = read_env_nonempty("PELORCAST_SPEECH_MANIFESTS")) {
    auto current = read_file(fs::path(*dir) / "current.json");
    auto earlier = read_file(fs::path(*dir) / "earlier.json");
    if (!current) return fail("bad_builtin_manifest", "the built-in model set manifest: " + current.error().message);
    if (!earlier)
      return fail("bad_builtin_manifest", "the built-in previous model set manifest: " + earlier.error().message);
    return speech::read_builtin_manifests(*current, *earlier);
  }
  speech::BuiltinManifests out{manifest_from_shape(speech::current_builtin_set_shape()),
                               manifest_from_shape(speech::earlier_builtin_set_shape())};
  return out;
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
  if (manifests->earlier) reuse.push_back(*manifests->earlier);
  config.current = job(manifests->current, reuse);
  if (manifests->earlier) config.earlier = job(*manifests->earlier, {});
  config.loader = [limit = config.recording_length_limit](
                      const fs::path& folder) -> std::expected<speech::EngineHandle, std::string> {
    auto engine = load_host_speech_engine(folder, speech::speech_thread_count(), static_cast<int>(limit));
    if (!engine) return std::unexpected(engine.error().message());
    return speech::EngineHandle(*engine);
  };
  return speech::SpeechService::create(std::move(config));
}

}  // namespace ax
