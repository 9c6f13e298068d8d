// Small helpers over RE2 for the patterns the host compiles once and shares
// (function-local `static const RE2`): the first match with its groups, and
// a left-to-right replacement where each match decides its own new text.
//
// Groups come back as string_views into the searched text; a group that did
// not take part is a default string_view (data() == nullptr), so callers can
// tell "did not take part" from "matched the empty text".
//
// Thread safety: RE2 objects are safe to share once built; these functions
// keep no state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace ax {

// Group 0 is the whole match, then every capturing group of the pattern.
using RegexGroups = std::vector<std::string_view>;

// The first match at or after `start`, or nullopt. `^` and `\b` see the
// whole text, not just the part from `start`.
std::optional<RegexGroups> regex_find(const RE2& re, std::string_view text, std::size_t start = 0);

bool regex_search(const RE2& re, std::string_view text);

// Replaces every match from left to right without overlap. `fn` gives the
// replacement for a match, or nullopt to keep the match as it stood. An
// empty match replaces nothing in front of it twice: the search moves on by
// one character.
std::string regex_replace_each(const RE2& re, std::string_view text,
                               const std::function<std::optional<std::string>(const RegexGroups&)>& fn);

// Every match from left to right without overlap.
std::vector<RegexGroups> regex_find_all(const RE2& re, std::string_view text);

// The values of marker lines "__VQ_<WORD>__<value>" in a script's output,
// in order, each without one trailing carriage return. The word is put into
// the pattern as it is (callers pass fixed upper-case words); a pattern that
// does not compile gives no values.
std::vector<std::string> marker_line_values(std::string_view word, std::string_view output);

}  // namespace ax
