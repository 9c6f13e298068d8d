/*
 * Turns record text into a strictly parsed JSON object, and a member fault into the error's words.
 */
#include "speech_kit/record_reader.hpp"

#include <fmt/format.h>

namespace ax::speech::records {

Result<Json> parse_object_text(std::string_view text) {
  return parse_strict(text, StrictJsonOptions{.root = JsonRoot::object});
}

Error record_fault_error(const JsonRecordFault& fault) {
  // An empty within gives "name" alone, without a leading dot.
  const std::string key = fault.within.empty() ? fault.member : fault.within + "." + fault.member;
  if (fault.missing) return Error{"bad_json", fmt::format("missing key \"{}\"", key)};
  return Error{"bad_json", fmt::format("\"{}\" must be {}", key, fault.expected)};
}

}  // namespace ax::speech::records
