// What the share routes answer when they fail, and the tolerant readers of
// their loosely shaped bodies. None of these fails: malformed input becomes
// an empty object or an empty text, and the route decides what is missing.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"

namespace ax {

// A failure of a share operation.
struct ShareError {
  std::uint16_t status = 500;
  std::string error;    // snake_case code
  std::string message;  // a sentence for the person
  std::optional<Json> extra;  // further members, used only when an object
};

// {"error", "message"} followed by the members of `extra`; an extra member
// named like one already there replaces its value where it stands.
Answer share_error_answer(const ShareError& failure);

// The body as a JSON object; an empty object for an empty body, text that
// is not JSON, or JSON of another kind.
Json body_object(std::string_view body);

// The member's text when `value` is an object whose member is a string;
// otherwise "".
inline std::string json_str_field(const Json& value, std::string_view key) { return json_string_field(value, key); }

}  // namespace ax
