// The file finder of a session folder: a fuzzy search over the folder's
// files and folders (from git's list, or a walk with `ignored`), with the
// matched character positions for highlighting, and the index cache that
// lets a burst of key presses list the folder once (reused up to 29 s while
// the folder's watcher counts no change).
//
// search_files blocks (git, walking): run it on the blocking pool.
//
// Thread safety: the index cache has its own mutex, held only for a lookup
// or a store; indexes are immutable and shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/answer.hpp"

namespace ax::files {

namespace fs = std::filesystem;

struct IndexEntry {
  std::string path;  // lossy UTF-8
  bool dir = false;
  bool escaped = false;  // its bytes are not UTF-8: FileIndex::escaped has its escapedPath
  std::u32string low;               // lower_char of each character
  std::vector<std::uint8_t> flags;  // per character: kWordStart, kAfterSlash
  std::size_t base = 0;             // start of the final component
  std::size_t slashes = 0;
};
inline constexpr std::uint8_t kWordStart = 1;
inline constexpr std::uint8_t kAfterSlash = 2;

struct FileIndex {
  std::vector<IndexEntry> entries;
  // Beside each entry (add_index_entry keeps them together), a bit for
  // each character of its `low` (characters may share one): an entry that
  // lacks a bit of the needle's cannot match it. Read in one pass, apart
  // from the entries, so a search touches only the entries that may match.
  // An index whose entries were put in otherwise, without these, is
  // searched entry by entry.
  std::vector<std::uint64_t> chars;
  bool truncated = false;
  // Entry number -> escapedPath (files/paths.hpp), for the entries whose
  // bytes are not UTF-8 only.
  std::unordered_map<std::size_t, std::string> escaped;
};

IndexEntry make_index_entry(std::string path, bool dir);
// Adds the entry of a path given as text, its characters' bits, and when
// its bytes are not UTF-8 (`escaped` not empty) its escapedPath.
void add_index_entry(FileIndex& index, std::string path, bool dir, std::string escaped = {});
// From git's NUL-separated list: folders of listed files first, then the
// files; pieces that are not on disk skipped; stops near 50,000.
FileIndex index_from_git_list(const fs::path& folder, std::string_view listing);
FileIndex build_file_index(const fs::path& folder, bool ignored);

// The first character of the Unicode lower-case mapping.
char32_t lower_char(char32_t c);
bool is_word_start(const std::u32string& chars, std::size_t i);
std::u32string make_needle(std::string_view query);

struct FuzzyMatch {
  std::int64_t score = 0;
  std::vector<std::size_t> hits;
};
std::optional<FuzzyMatch> fuzzy_match(const IndexEntry& entry, const std::u32string& needle);

// The ordered results: at most `limit` (entry index, hits) pairs.
struct SearchHit {
  std::size_t entry;
  std::vector<std::size_t> hits;
};
std::vector<SearchHit> search_index(const FileIndex& index, const std::u32string& needle, std::size_t limit);

// 50 when missing or not an unsigned number; then clamped to 1..200.
std::size_t search_limit(const std::string* text);

// GET /api/files/search: always 200 {results, indexed, truncated?}; a
// result whose bytes are not UTF-8 has its escapedPath beside its path.
Answer search_files(const fs::path& root, std::string_view q, std::size_t limit, bool ignored);

// How many indexes were built (tests).
std::size_t file_indexes_built();

}  // namespace ax::files
