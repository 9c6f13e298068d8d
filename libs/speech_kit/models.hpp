// Model sets: the manifest that describes one set of speech model files,
// how its text is read, and the two sets a host knows (the current one and
// the earlier one, whose manifests the release made).
//
// A manifest lists every file of the set with its size and SHA-256 digest
// and cuts every file into parts, consecutive slices stored on the download
// site as separate gzip files. The download and the checks of an installed
// set work from the manifest alone. A manifest is read once and then shared
// read-only.
//
// Thread safety: plain values and free functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ax::speech {

// One slice of a file as stored on the download site.
struct Part {
  std::string name;               // stored file name, also its name in the progress records
  std::uint64_t offset = 0;       // where its unpacked bytes begin in the file
  std::uint64_t size = 0;         // unpacked bytes
  std::string sha256;             // digest of the unpacked bytes
  std::uint64_t packed = 0;       // bytes of the stored gzip file
  std::string packed_sha256;      // digest of the stored gzip file
  std::optional<std::string> set; // the set whose site folder holds it; none: the manifest's own
};

struct SetFile {
  std::string path;  // relative to the set folder, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<Part> parts;  // in increasing offset
};

struct ModelLicense {
  std::string covers;   // the model folder or file of the set it covers
  std::string model;    // display name
  std::string license;  // short identifier ("Apache-2.0")
  std::string source;   // address of the model's origin
};

struct Manifest {
  std::string set;      // also the set's folder name locally and on the site
  std::string created;  // RFC 3339 UTC time, carried only
  std::uint64_t size = 0;    // sum of the files' sizes
  std::uint64_t packed = 0;  // sum of the parts' packed sizes
  std::vector<SetFile> files;
  std::vector<ModelLicense> licenses;
};

// Reads one manifest: a single JSON object with optional white space around
// it; keys matched exactly, unknown keys skipped, a duplicate key, a missing
// required key, a wrong type or an integer that is not a whole number within
// 64 unsigned bits rejects the whole text ("bad_json" with the reason).
Result<Manifest> parse_manifest(std::string_view text);

// The site folder a part is fetched from: its own `set`, else the manifest's.
const std::string& part_set(const Manifest& manifest, const Part& part);
// base_url (ending in "/") + part_set + "/" + name.
std::string part_url(std::string_view base_url, const Manifest& manifest, const Part& part);

// ---- The built-in sets ----------------------------------------------------

// The streaming model's folder: a set holding it offers streaming text.
inline constexpr std::string_view kStreamingModelFolder =
    "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05";

// The two sets a host knows, as the release made their manifests
// (speech/speech_service.hpp says where they come from).
struct BuiltinManifests {
  Manifest current;
  std::optional<Manifest> earlier;  // absent when it names the current set
};

// Reads the current set's text, then the earlier set's. A text that does not
// read fails with "the built-in model set manifest: <reason>" (current) or
// "the built-in previous model set manifest: <reason>" (earlier), code
// "bad_builtin_manifest". An earlier set with the current set's name is not
// used at all.
Result<BuiltinManifests> read_builtin_manifests(std::string_view current_text, std::string_view earlier_text);

}  // namespace ax::speech
