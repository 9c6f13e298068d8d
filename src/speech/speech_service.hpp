// The host's speech service: where its model sets live and come from, and
// the one `SpeechService` the speech routes share for the host's run.
//
// Settings (read when the service is built, on the first speech request that
// needs it):
//   AMBRODYN_SPEECH_DIR        the speech data folder (else ~/.ambrodyn/speech)
//   PELORCAST_SPEECH_BASE_URL  the folder of the model parts on the download
//                              site ("/" added when missing; else the maker's
//                              site's /downloads/speech/)
//   PELORCAST_SPEECH_MANIFESTS a folder with current.json and earlier.json,
//                              manifests that replace the built-in sets
//   PELORCAST_SPEECH_RECOGNISERS "fake": the stand-in recognisers
//                              (speech_kit/fake_recognisers) with the speech
//                              library's real detector, for a host or a test
//                              without recognition models
//   PELORCAST_SPEECH_FAKE_THROWS with the stand-ins: the first N offline
//                              decodes throw
//   PELORCAST_SPEECH_FAKE_DECODE_MS with the stand-ins: each offline decode
//                              takes that long
//   PELORCAST_SHERPA_DIR       the folder of the speech library
//                              (speech_kit/sherpa_library)
// The built-in sets are known by their shape only: their digests come with
// the model files, and a part or file is used only when its digest matches,
// so until they are supplied nothing of theirs installs.
//
// Thread safety: `host_speech_service` may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "speech_kit/catalogue.hpp"
#include "speech_kit/service.hpp"

namespace ax {

std::filesystem::path speech_data_folder();
std::string speech_base_url();

// The two manifests the host downloads and reuses, from the settings or the
// built-in shapes. A manifest that does not read fails with its name.
Result<speech::BuiltinManifests> host_speech_manifests();

// Where the engine's recognisers come from: the speech library, or the
// stand-ins when PELORCAST_SPEECH_RECOGNISERS is "fake".
speech::BackendSource host_speech_backend();

// Loads the engine from a models folder with the host's options and
// recognisers (the service's engine loader and the self-test's).
std::expected<speech::RecognitionEngineHandle, speech::EngineError> load_host_speech_engine(
    const std::filesystem::path& models_folder, int threads, int max_seconds);

// Builds the service with the host's limits and the engine loader.
Result<std::shared_ptr<speech::SpeechService>> build_host_speech_service();

}  // namespace ax
