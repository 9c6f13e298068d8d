// The folder browser of this computer: the folders inside one folder with
// their git marks (at most 500, hidden ones left out), and one file of at
// most 8 MiB sent as base64 so a screen can show it. No session needed.
//
// Both block on the disk: run them on the blocking pool.
// Thread safety: free functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"

namespace ax::files {

inline constexpr std::size_t kBrowserEntries = 500;
inline constexpr std::uint64_t kScreenFileLimit = 8'388'608;

// GET /api/fs with the query's `path` (nullopt: the home folder), its
// bytes as given. The folder and each entry whose path is not UTF-8 come
// with their escapedPath (files/paths.hpp) beside the shown path.
Answer browse_folder(const std::optional<std::string>& path);
// GET /api/fs/file with the query's `path` (trimmed), or the bytes its
// `escapedPath` names (as they are, `trim` false). A file whose path is
// not UTF-8 comes with its escapedPath beside the shown path.
Answer screen_file(std::string_view path, bool trim = true);

// Names in Unicode lower case; equal ones in descending byte order.
bool casefold_then_raw_before(std::string_view a, std::string_view b);
// "12.5 MB": bytes / 1,048,576 with one decimal.
std::string megabytes_text(std::uint64_t bytes);

}  // namespace ax::files
