// Form-urlencoded query texts as requests carry them: pairs split on "&"
// (empty pairs skipped), a name and its value split at the first "=" (no
// "=": an empty value), "+" read as a space and percent escapes decoded (a
// malformed escape leaves that part as sent), bytes that are not UTF-8
// replaced by U+FFFD.
//
// Thread safety: pure functions.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ax {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// Which value a name given more than once keeps.
enum class RepeatedName { first_wins, last_wins };

// The text after "?", without it.
QueryMap parse_query_string(std::string_view text, RepeatedName repeated = RepeatedName::first_wins);

// One name or value decoded by the rules above.
std::string decode_query_part(std::string_view raw);

}  // namespace ax
