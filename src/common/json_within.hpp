// Whether a text is one JSON object within a depth, read without building
// anything: for texts passed on as they are (stored records spliced into a
// message) without reading them again.
//
// simdjson checks the text first, in buffers each thread keeps; it takes
// no text nlohmann's reader refuses, and a text it refuses (an integer past
// 64 bits, a byte-order mark, a text longer than its buffers, values at the
// last level of the depth, which it counts one level deeper) is followed
// with nlohmann's events, so the answer is always the reader's.
//
// Thread safety: free function; each thread has its own buffers.
#pragma once

#include <string_view>

namespace ax {

// True when the text is one JSON object whose arrays and objects nest at
// most `max_depth` deep (the object itself is 1), as parse_lenient with
// that limit reads it.
bool is_json_object_within(std::string_view text, int max_depth);

}  // namespace ax
