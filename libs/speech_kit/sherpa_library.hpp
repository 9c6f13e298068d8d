// The sherpa-onnx library as the recognisers' backend, found and loaded at
// run time with dlopen, so that the host builds and runs without it and
// answers that the speech library is not installed.
//
// The library is looked for, in order: in the folder named by
// PELORCAST_SHERPA_DIR; in "sherpa-onnx" beside the running program; then by
// its plain name through the system's search path. Its folder must also hold
// the onnxruntime library it was built against.
//
// The voice activity detector runs on the library's Silero VAD. The
// library's recognisers need their models' configurations declared for its
// C interface, which this build does not do yet: asking for one answers
// nothing, so a model set loads as far as its first recogniser and then
// fails with that recogniser's name.
//
// Thread safety: `sherpa_backend` may be called from any thread; the
// library is loaded once per process and never unloaded.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "speech_kit/recognisers.hpp"

namespace ax::speech {

inline constexpr std::string_view kSherpaLibraryName = "libsherpa-onnx-c-api.so";

// The backend over the loaded library, or why it is not there: "the speech
// library (libsherpa-onnx-c-api.so) is not installed", or the loader's text
// when the file is there but does not load.
std::expected<BackendHandle, std::string> sherpa_backend();

// The places looked at, in order (for messages and tests).
std::vector<std::filesystem::path> sherpa_library_candidates();

}  // namespace ax::speech
