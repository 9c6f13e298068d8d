// The host's speech service: where its model sets live and come from, and
// the one `SpeechService` the speech routes share for the host's run.
//
// Settings (read when the service is built, on the first speech request that
// needs it):
//   AMBRODYN_SPEECH_DIR        the speech data folder (else ~/.ambrodyn/speech)
//   PELORCAST_SPEECH_BASE_URL  the folder of the model parts on the download
//                              site ("/" added when missing; else the maker's
//                              site's /downloads/speech/)
//   PELORCAST_SPEECH_MANIFESTS the folder of the speech sets' manifests
//                              (current.json, earlier.json), in place of
//                              the one installed with the program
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
// The sets' manifests come with the program: the release makes them from
// the model files (scripts/make-speech-set) into the folder "speech-sets",
// installed as <prefix>/share/pelorcast/speech-sets, or beside the program
// in a build folder. In it, current.json is the set the host downloads and
// loads, and earlier.json (optional) the set whose installed files it may
// reuse. A host without that folder has no speech input: its status and a
// download say so (kNoSpeechSetsText).
//
// Thread safety: `host_speech_service` may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "speech_kit/catalogue.hpp"
#include "speech_kit/service.hpp"

namespace ax {

std::filesystem::path speech_data_folder();
std::string speech_base_url();

inline constexpr std::string_view kNoSpeechSetsText =
    "This copy of Pelorcast came without the list of its speech models, so voice input can't be installed here. "
    "Type your message instead.";

// The folder of the speech sets' manifests: the setting, else the one
// installed with `program` ("speech-sets" beside it, else
// ../share/pelorcast/speech-sets); none when there is none.
std::optional<std::filesystem::path> speech_sets_folder();
std::optional<std::filesystem::path> installed_speech_sets_folder(const std::filesystem::path& program);

// The manifests the host downloads and reuses, from that folder: none there
// fails "no_speech_sets" with kNoSpeechSetsText; a manifest that does not
// read fails "bad_builtin_manifest" naming it.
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
