#include "speech_kit/models.hpp"

#include <array>

#include <fmt/format.h>

#include "common/json.hpp"
#include "speech_kit/record_reader.hpp"

namespace ax::speech {

// The manifest's member lists (common/json_record.hpp): every member is
// needed except a part's `set`, which may also be null.
constexpr auto json_members(std::type_identity<Part>) {
  return std::tuple{json_field("name", &Part::name).required(),     json_field("offset", &Part::offset).required(),
                    json_field("size", &Part::size).required(),     json_field("sha256", &Part::sha256).required(),
                    json_field("packed", &Part::packed).required(), json_field("packed_sha256", &Part::packed_sha256).required(),
                    json_field("set", &Part::set)};
}
constexpr auto json_members(std::type_identity<SetFile>) {
  return std::tuple{json_field("path", &SetFile::path).required(), json_field("size", &SetFile::size).required(),
                    json_field("sha256", &SetFile::sha256).required(), json_field("parts", &SetFile::parts).required()};
}
constexpr auto json_members(std::type_identity<ModelLicense>) {
  return std::tuple{json_field("covers", &ModelLicense::covers).required(),
                    json_field("model", &ModelLicense::model).required(),
                    json_field("license", &ModelLicense::license).required(),
                    json_field("source", &ModelLicense::source).required()};
}
constexpr auto json_members(std::type_identity<Manifest>) {
  return std::tuple{json_field("set", &Manifest::set).required(),       json_field("created", &Manifest::created).required(),
                    json_field("size", &Manifest::size).required(),     json_field("packed", &Manifest::packed).required(),
                    json_field("files", &Manifest::files).required(), json_field("licenses", &Manifest::licenses).required()};
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto root = records::parse_object_text(text);
  if (!root) return std::unexpected(root.error());
  auto manifest = read_json_record<Manifest>(*root);
  if (!manifest) return std::unexpected(records::record_fault_error(manifest.error()));
  return std::move(*manifest);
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
