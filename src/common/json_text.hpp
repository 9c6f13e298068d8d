// JSON text written without a tree, for writers of large files.
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ax {

// Appends `text` as the JSON string dump_compact writes for it: quotes,
// backslashes and control characters escaped, invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes: what stands between them.
void append_json_escaped(std::string& out, std::string_view text);
// The first position at or after `from` of a byte a JSON string cannot
// hold as it is (a quote, a backslash, a control character), or the
// text's size; plain runs are passed eight bytes at a time.
std::size_t json_plain_run_end(std::string_view text, std::size_t from);
// The same for bytes not known to be UTF-8: it also stops at a byte that
// begins no valid UTF-8 sequence there, and passes valid ones whole, so a
// run it passes is valid UTF-8 (ASCII is passed eight bytes at a time).
std::size_t json_plain_utf8_run_end(std::string_view text, std::size_t from);

}  // namespace ax
