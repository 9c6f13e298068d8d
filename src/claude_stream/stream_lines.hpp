// What the host reads out of single stream-json lines of `claude`: the
// readers of members, the events a line makes and the failure texts it
// hands to the failure classifier. Pure functions over parsed lines; the
// typed record of a line (stream_record.hpp) is made with them.
//
// Conventions: a member that is absent or of an unexpected JSON type counts
// as absent; texts taken from values keep strings as they are and write
// other JSON as its compact text.
//
// Thread safety: free functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

// The member of an object, or nullptr (also for a value that is no object).
const Json* json_at(const Json& value, std::string_view key);
// A string member, or nothing.
std::optional<std::string> json_text_at(const Json& value, std::string_view key);
// True when the member is exactly JSON true.
bool json_true_at(const Json& value, std::string_view key);
// A string as it is, other JSON as its compact text, `absent` for a
// missing value or null.
std::string json_as_text(const Json* value, std::string_view absent);
// The `text` of each element of an array (empty for elements without a
// string `text`); nothing when the value is not an array.
std::optional<std::vector<std::string>> json_block_texts(const Json* value);

// A `result` line: ok only when its subtype is "success" and `is_error` is
// not true (a failed API call comes as "success" with `is_error` true).
bool result_line_ok(const Json& line);
// The text handed to the failure classifier for a failed `result` line
// (its result text, a space, the compact `errors`), or nothing when ok.
std::optional<std::string> result_failure_text(const Json& line);
// The same for an `assistant` line with a string `error`.
std::optional<std::string> assistant_failure_text(const Json& line);
// A `system` line of subtype "api_retry" that says the credentials were
// refused (status 401 or 403, or the error "authentication_failed"): the
// text for the classifier. Nothing for every other line.
std::optional<std::string> api_retry_auth_failure(const Json& line);

Json partial_event(std::string_view text);
Json mcp_event(const Json& list);

}  // namespace ax
