// One line of a Claude Code transcript as the screens and summaries see it.
//
// `transcript_line_to_entry` turns a parsed line into an entry object with
// the keys uuid, kind, at, meta, content (and error / origin / compact where
// they apply), or nothing for a line that makes no entry (among them an
// answer Claude Code made up itself in place of the model's, whose model is
// "<synthetic>", unless it is an API error's message). Content blocks
// keep their kind but lose image data; long thinking and tool results are
// cut. `shorten_text` makes the one-line texts of titles and previews.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

std::optional<Json> transcript_line_to_entry(const Json& line, bool keep_sidechains);
Json convert_content_blocks(const Json& blocks);

// White space runs become one space, ends trimmed; longer than `limit`
// UTF-16 units: the longest start of at most limit - 1 units and "…".
std::string shorten_text(std::string_view text, std::size_t limit);

// At most the last `limit` bytes of a file as text (invalid UTF-8
// replaced); when the file is longer, the first partial line is dropped.
// Gives the text and the file's size; "read_failed" on an I/O error.
Result<std::pair<std::string, std::uint64_t>> read_file_tail(const std::filesystem::path& path,
                                                             std::uint64_t limit);

}  // namespace ax
