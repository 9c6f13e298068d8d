/*
 * Turns manifest text into records, works out where a part is fetched from, and prepares the
 * built-in pair of manifests. The json_members overloads tie JSON keys to struct members, and
 * parse_manifest reads a whole manifest through them. read_builtin_manifests runs both texts
 * through parse_manifest and adds to a failure which of the two it was.
 */
#include "speech_kit/models.hpp"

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

// Works in two stages, text to JSON object and object to record; an error of the first is passed
// on as it is, one of the second is converted to the same error type first.
Result<Manifest> parse_manifest(std::string_view text) {
  auto root = records::parse_object_text(text);
  if (!root) return std::unexpected(root.error());
  auto manifest = read_json_record<Manifest>(*root);
  if (!manifest) return std::unexpected(records::record_fault_error(manifest.error()));
  return std::move(*manifest);
}

// The reference points into the part or the manifest, so both must outlive its use.
const std::string& part_set(const Manifest& manifest, const Part& part) {
  return part.set ? *part.set : manifest.set;
}

// With base "B/", manifest set "s2" and a part "p1" without its own set, the result is "B/s2/p1";
// a part set of "s1" gives "B/s1/p1".
std::string part_url(std::string_view base_url, const Manifest& manifest, const Part& part) {
  return fmt::format("{}{}/{}", base_url, part_set(manifest, part), part.name);
}

Result<BuiltinManifests> read_builtin_manifests(std::string_view current_text, std::string_view earlier_text) {
  auto current = parse_manifest(current_text);
  if (!current)
    return fail("bad_builtin_manifest", fmt::format("the built-in model set manifest: {}", current.error().message));
  // The earlier text has to parse even when its manifest is then dropped for having the current
  // name.
  auto earlier = parse_manifest(earlier_text);
  if (!earlier)
    return fail("bad_builtin_manifest",
                fmt::format("the built-in previous model set manifest: {}", earlier.error().message));
  BuiltinManifests out{std::move(*current), std::nullopt};
  // Compares with out.current, because the manifest in current has already been moved from.
  if (earlier->set != out.current.set) out.earlier = std::move(*earlier);
  return out;
}

}  // namespace ax::speech
