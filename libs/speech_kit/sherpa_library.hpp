// The sherpa-onnx library as the recognisers' backend, found and loaded at
// run time with dlopen, so that the host builds and runs without it and
// answers that the speech library is not installed.
//
// The library is looked for only in the folder named by PELORCAST_SHERPA_DIR
// when that is set; otherwise in "sherpa-onnx" beside the running program
// (the build links the copy of scripts/install-deps there), then by its
// plain name through the system's search path. Its folder must also hold the
// onnxruntime library it was built against.
//
// The detector is the library's Silero VAD; the offline recognisers are its
// FireRedASR2 and NeMo transducer recognisers, the streaming one its online
// transducer, each read back as its result JSON's "text". The library reads
// its configurations by value: they are declared here member by member for
// the pinned release (1.13.8), and a recogniser whose files it refuses
// answers nothing. A model file that is there but that the library cannot
// parse makes the library end the process: the service loads only sets
// whose every digest matched.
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
// when the file is there but does not load. With PELORCAST_SPEECH_DEBUG set
// the library prints each recogniser's configuration to standard error.
std::expected<BackendHandle, std::string> sherpa_backend();
// The same with the configuration printed or not.
std::expected<BackendHandle, std::string> sherpa_backend(bool debug);

// The places looked at, in order (for messages and tests).
std::vector<std::filesystem::path> sherpa_library_candidates();

}  // namespace ax::speech
