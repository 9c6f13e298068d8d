#include "speech_kit/models.hpp"

#include <array>

#include <fmt/format.h>

#include "common/json.hpp"
#include "speech_kit/record_reader.hpp"

namespace ax::speech {

namespace {

using records::need_objects;
using records::need_string;
using records::need_u64;

Result<Part> read_part(const Json& o) {
  Part p;
  auto name = need_string(o, "name");
  if (!name) return std::unexpected(name.error());
  auto offset = need_u64(o, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto size = need_u64(o, "size");
  if (!size) return std::unexpected(size.error());
  auto sha = need_string(o, "sha256");
  if (!sha) return std::unexpected(sha.error());
  auto packed = need_u64(o, "packed");
  if (!packed) return std::unexpected(packed.error());
  auto packed_sha = need_string(o, "packed_sha256");
  if (!packed_sha) return std::unexpected(packed_sha.error());
  p.name = std::move(*name);
  p.offset = *offset;
  p.size = *size;
  p.sha256 = std::move(*sha);
  p.packed = *packed;
  p.packed_sha256 = std::move(*packed_sha);
  if (const Json* set = json_member(o, "set"); set != nullptr && !set->is_null()) {
    if (!set->is_string()) return std::unexpected(records::wrong_type("set", "a string or null"));
    p.set = set->get<std::string>();
  }
  return p;
}

Result<SetFile> read_file(const Json& o) {
  SetFile f;
  auto path = need_string(o, "path");
  if (!path) return std::unexpected(path.error());
  auto size = need_u64(o, "size");
  if (!size) return std::unexpected(size.error());
  auto sha = need_string(o, "sha256");
  if (!sha) return std::unexpected(sha.error());
  auto parts = need_objects<Part>(o, "parts", read_part);
  if (!parts) return std::unexpected(parts.error());
  f.path = std::move(*path);
  f.size = *size;
  f.sha256 = std::move(*sha);
  f.parts = std::move(*parts);
  return f;
}

Result<ModelLicense> read_license(const Json& o) {
  ModelLicense l;
  for (auto [key, field] : {std::pair{"covers", &l.covers}, std::pair{"model", &l.model},
                            std::pair{"license", &l.license}, std::pair{"source", &l.source}}) {
    auto value = need_string(o, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return l;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  auto root = records::parse_object_text(text);
  if (!root) return std::unexpected(root.error());
  const Json& o = *root;
  Manifest m;
  auto set = need_string(o, "set");
  if (!set) return std::unexpected(set.error());
  auto created = need_string(o, "created");
  if (!created) return std::unexpected(created.error());
  auto size = need_u64(o, "size");
  if (!size) return std::unexpected(size.error());
  auto packed = need_u64(o, "packed");
  if (!packed) return std::unexpected(packed.error());
  auto files = need_objects<SetFile>(o, "files", read_file);
  if (!files) return std::unexpected(files.error());
  auto licenses = need_objects<ModelLicense>(o, "licenses", read_license);
  if (!licenses) return std::unexpected(licenses.error());
  m.set = std::move(*set);
  m.created = std::move(*created);
  m.size = *size;
  m.packed = *packed;
  m.files = std::move(*files);
  m.licenses = std::move(*licenses);
  return m;
}

const std::string& part_set(const Manifest& manifest, const Part& part) {
  return part.set ? *part.set : manifest.set;
}

std::string part_url(std::string_view base_url, const Manifest& manifest, const Part& part) {
  return fmt::format("{}{}/{}", base_url, part_set(manifest, part), part.name);
}

namespace {

constexpr std::string_view kFireRed = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26";
constexpr std::string_view kParakeet = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";

constexpr std::array<BuiltinFileShape, 12> kCurrentFiles = {{
    {"sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/encoder.int8.onnx", 817286833, 4, kEarlierSetName},
    {"sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/decoder.int8.onnx", 417291928, 2, kEarlierSetName},
    {"sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/tokens.txt", 79172, 1, kEarlierSetName},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/encoder.int8.onnx", 652184296, 3, kEarlierSetName},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/decoder.int8.onnx", 7257753, 1, kEarlierSetName},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/joiner.int8.onnx", 1739080, 1, kEarlierSetName},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt", 9384, 1, kEarlierSetName},
    {"silero_vad.onnx", 643854, 1, kEarlierSetName},
    {"sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05/encoder.int8.onnx",
     155278641, 1, kCurrentSetName},
    {"sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05/decoder.onnx", 11309084,
     1, kCurrentSetName},
    {"sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05/joiner.int8.onnx",
     2581422, 1, kCurrentSetName},
    {"sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05/tokens.txt", 58806, 1,
     kCurrentSetName},
}};

constexpr std::array<BuiltinFileShape, 8> kEarlierFiles = {{
    {kCurrentFiles[0].path, kCurrentFiles[0].size, kCurrentFiles[0].parts, kEarlierSetName},
    {kCurrentFiles[1].path, kCurrentFiles[1].size, kCurrentFiles[1].parts, kEarlierSetName},
    {kCurrentFiles[2].path, kCurrentFiles[2].size, kCurrentFiles[2].parts, kEarlierSetName},
    {kCurrentFiles[3].path, kCurrentFiles[3].size, kCurrentFiles[3].parts, kEarlierSetName},
    {kCurrentFiles[4].path, kCurrentFiles[4].size, kCurrentFiles[4].parts, kEarlierSetName},
    {kCurrentFiles[5].path, kCurrentFiles[5].size, kCurrentFiles[5].parts, kEarlierSetName},
    {kCurrentFiles[6].path, kCurrentFiles[6].size, kCurrentFiles[6].parts, kEarlierSetName},
    {kCurrentFiles[7].path, kCurrentFiles[7].size, kCurrentFiles[7].parts, kEarlierSetName},
}};

constexpr std::array<BuiltinLicenseShape, 4> kLicenses = {{
    {kFireRed, "FireRedASR2-AED (int8 export by sherpa-onnx)", "Apache-2.0"},
    {kParakeet, "NVIDIA Parakeet TDT 0.6B v2 (int8 export by sherpa-onnx)", "CC-BY-4.0"},
    {"silero_vad.onnx", "Silero VAD", "MIT"},
    {kStreamingModelFolder,
     "X-ASR zh-en 160 ms streaming zipformer transducer with punctuation (int8 export by sherpa-onnx)",
     "Apache-2.0"},
}};

}  // namespace

const BuiltinSetShape& current_builtin_set_shape() {
  static const BuiltinSetShape shape{kCurrentSetName, "2026-11-27T23:42:20Z", 2065720253, 1446999970,
                                     kCurrentFiles, kLicenses};
  return shape;
}

const BuiltinSetShape& earlier_builtin_set_shape() {
  static const BuiltinSetShape shape{kEarlierSetName, "2026-11-27T01:13:09Z", 1896492300, 1317418792,
                                     kEarlierFiles, std::span<const BuiltinLicenseShape>(kLicenses).first(3)};
  return shape;
}

Result<BuiltinManifests> read_builtin_manifests(std::string_view current_text, std::string_view earlier_text) {
  auto current = parse_manifest(current_text);
  if (!current)
    return fail("bad_builtin_manifest", fmt::format("the built-in model set manifest: {}", current.error().message));
  auto earlier = parse_manifest(earlier_text);
  if (!earlier)
    return fail("bad_builtin_manifest",
                fmt::format("the built-in previous model set manifest: {}", earlier.error().message));
  BuiltinManifests out{std::move(*current), std::nullopt};
  if (earlier->set != out.current.set) out.earlier = std::move(*earlier);
  return out;
}

}  // namespace ax::speech
