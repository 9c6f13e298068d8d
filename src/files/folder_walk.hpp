// Listings of a folder that do not depend on a route: the walk of a folder
// without git, and the snapshot of every file's size and modification
// time that shows what a shell command changed.
//
// Both block (run them on the blocking pool) and always succeed: folders
// and entries that cannot be read are left out.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ax::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kWalkLimit = 50'000;

struct FileEntry {
  std::string path;  // relative, "/"-separated, lossy UTF-8
  bool dir = false;
  std::string escaped;  // its escapedPath (files/paths.hpp) when its bytes are not UTF-8, else empty
};

struct FolderWalk {
  std::vector<FileEntry> entries;
  bool truncated = false;
};

// Depth first, each folder's entries in byte order of their names; ".git"
// never entered; links not followed; stops at kWalkLimit entries.
FolderWalk walk_folder(const fs::path& folder, bool with_folders);

// Nanoseconds since the epoch need more than 64 bits in the far future.
__extension__ typedef unsigned __int128 StampTime;

struct FileStamp {
  std::uint64_t size = 0;
  StampTime mtime = 0;  // nanoseconds since the epoch; 0 when unknown
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Without following a final link; nullopt for a folder or an unreadable path.
std::optional<FileStamp> file_stamp(const fs::path& path);

// Relative path (its bytes, UTF-8 or not) -> stamp.
using FolderSnapshot = std::map<std::string, FileStamp>;

// Git's tracked and untracked (not ignored) files in a repository, else the
// walk's files; at most kWalkLimit entries.
FolderSnapshot folder_snapshot(const fs::path& folder);

}  // namespace ax::files
