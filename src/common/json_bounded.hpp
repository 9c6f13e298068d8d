// The lenient JSON reader for a text a peer sends whose tree must stay
// within a bound of memory: as `parse_lenient`, except that what each
// value, member name, container and string takes is counted (at most,
// with the room growing vectors keep) as it is read, and the reading stops
// as soon as the count passes the bound. A text of millions of empty
// objects is so refused having built a tree of about the bound, never its
// whole.
//
// Thread safety: a free function without state.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// Errors: "too_large" once the tree would take more than `max_tree_bytes`,
// "bad_json" for a text parse_lenient refuses. `tree_bytes`, when given,
// gets the count at the end (of what was built before a refusal too).
Result<Json> parse_lenient_within(std::string_view text, std::size_t max_tree_bytes,
                                  std::size_t* tree_bytes = nullptr, int max_depth = kMaxJsonDepth);

}  // namespace ax
