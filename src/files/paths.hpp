// Paths inside a session's folder: the check every file route makes on a
// path a screen sends, folder equality, and mapping a path that a Claude
// Code tool reports into the folder.
//
// Thread safety: free functions without state; they read the file system
// (canonical paths) but never change it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"

namespace ax::files {

namespace fs = std::filesystem;

// True when the two paths are equal as text, or component by component:
// empty components dropped, "." dropped unless it leads a relative path,
// ".." kept unresolved, a leading "/" a root component of its own.
bool same_path(std::string_view a, std::string_view b);

// Whether `path` is `folder` or lies under it, comparing components (both
// are taken as they are; callers pass canonical paths).
bool path_within(const fs::path& folder, const fs::path& path);

struct InFolder {
  fs::path full;    // the folder joined with the cleaned pieces (not canonical)
  std::string rel;  // the cleaned pieces joined with "/"; empty for the folder
  bool exists = false;
};

// 400 {"error":"bad_path","message":"That path is outside the work dir."}
Answer bad_path_answer();

// Checks a requested path against the (canonical) folder: absolute paths,
// drive paths, NUL bytes and ".." pieces are refused, and so is anything
// that resolves outside the folder through a symbolic link, or a dangling
// link. A path not there yet is accepted when its nearest existing
// ancestor lies inside.
std::expected<InFolder, Answer> resolve_in_folder(const fs::path& folder, std::string_view requested);

// `path` with `base` removed from its front, components joined with "/";
// nullopt when it is not under base, equals base, or keeps a "..".
std::optional<std::string> relative_to_folder(const fs::path& base, const fs::path& path);

// A tool's file path (absolute or relative to the folder) as a path relative
// to the folder: through its canonical form first, then as written, then
// against `folder_as_written` (the folder text a screen or session gave).
std::optional<std::string> tool_path_in_folder(const fs::path& folder, const fs::path& folder_as_written,
                                               std::string_view path);

// Lexical clean-up: "." and empty components dropped, ".." removes the one
// before it (never above the root). A relative path is first made absolute
// against the current folder.
fs::path absolute_lexical(const fs::path& path);

// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text(const fs::path& path);

// A path whose bytes are not all UTF-8, as text a screen can send back
// (`escapedPath`, which the file routes take in place of `path`): "%" and
// each byte that is part of no UTF-8 character written as %XX (upper-case
// hex), the rest as it is; escaped_path_bytes gives the bytes again.
inline constexpr std::string_view kEscapedPathField = "escapedPath";
// The watch's list of such folders, beside its `dirs`.
inline constexpr std::string_view kEscapedDirsField = "escapedDirs";
std::string escaped_path_text(std::string_view bytes);
// The bytes the escaped form of a path names: every reader of it takes it
// back through here (`escapedPath`, `escapedDirs`, the listing's
// `escapedPaths`, the records' own). None for a text that is no escape,
// and for one that decodes to a NUL byte: no name on disk holds one, and a
// system call would take the name as cut there.
std::optional<std::string> escaped_path_bytes(std::string_view escaped);
// Sets `escapedPath` of `item` to escaped_path_text(bytes) when the path's
// bytes are not all UTF-8; leaves `item` as it is otherwise.
void put_escaped_path(Json& item, std::string_view bytes);

// The system's sentence for an errno value and its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace ax::files
