#include "speech_kit/record_reader.hpp"

#include <limits>

namespace ax::speech::records {

Result<Json> parse_object_text(std::string_view text) {
  return parse_strict(text, StrictJsonOptions{.root = JsonRoot::object});
}

Error missing_key(std::string_view key) { return Error{"bad_json", fmt::format("missing key \"{}\"", key)}; }

Error wrong_type(std::string_view key, std::string_view what) {
  return Error{"bad_json", fmt::format("\"{}\" must be {}", key, what)};
}

Result<std::string> need_string(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr) return std::unexpected(missing_key(key));
  if (!value->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return value->get<std::string>();
}

Result<std::uint64_t> need_u64(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr) return std::unexpected(missing_key(key));
  std::optional<std::uint64_t> number = json_u64(*value);
  if (!number) return std::unexpected(wrong_type(key, "an unsigned 64-bit integer"));
  return *number;
}

Result<std::uint32_t> need_u32(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr) return std::unexpected(missing_key(key));
  std::optional<std::uint64_t> number = json_u64(*value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(wrong_type(key, "an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(*number);
}

Result<std::vector<std::string>> need_strings(const Json& object, std::string_view key) {
  const Json* array = json_member(object, key);
  if (array == nullptr) return std::unexpected(missing_key(key));
  if (!array->is_array()) return std::unexpected(wrong_type(key, "an array"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const Json& element : *array) {
    if (!element.is_string()) return std::unexpected(wrong_type(key, "an array of strings"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace ax::speech::records
