// Strict readers for the speech library's JSON records (manifests, download
// records, the vocabulary file). Keys are matched exactly; a key a record
// does not know is skipped with its value; a missing required key or a value
// of the wrong type is an error naming the key. Integers are whole numbers
// within the asked range, never fractions or strings.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax::speech::records {

// One JSON object: white space around it is allowed, anything else after it,
// a duplicate key or an integer outside 64 bits is an error.
Result<Json> parse_object_text(std::string_view text);

Error missing_key(std::string_view key);
Error wrong_type(std::string_view key, std::string_view what);

Result<std::string> need_string(const Json& object, std::string_view key);
Result<std::uint64_t> need_u64(const Json& object, std::string_view key);
Result<std::uint32_t> need_u32(const Json& object, std::string_view key);
Result<std::vector<std::string>> need_strings(const Json& object, std::string_view key);

// Reads each element of the array at `key` (each must be an object) with
// `read_one`; the first failure rejects the whole array.
template <class T, class ReadOne>
Result<std::vector<T>> need_objects(const Json& object, std::string_view key, ReadOne read_one) {
  const Json* array = json_member(object, key);
  if (array == nullptr) return std::unexpected(missing_key(key));
  if (!array->is_array()) return std::unexpected(wrong_type(key, "an array"));
  std::vector<T> out;
  out.reserve(array->size());
  for (const Json& element : *array) {
    if (!element.is_object()) return std::unexpected(wrong_type(key, "an array of objects"));
    Result<T> one = read_one(element);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace ax::speech::records
