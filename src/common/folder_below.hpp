// Writing in a session's folder (what a cloned repository brings) without
// following links: a folder below another opened one component at a time
// (O_NOFOLLOW at each), and the files of such a folder read and replaced
// through no link. What the host writes there goes there and nowhere else,
// whatever the repository ships (a `.pelorcast` or `.claude` that is a link
// to another place).
//
// Thread safety: free functions; a FolderBelow is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/folder_open.hpp"

namespace ax {

namespace fs = std::filesystem;

// Which folder a walk is below, for the sentence of a link found on the way.
enum class LinkPlace {
  session_folder,  // "... a link in a session's folder."
  data_folder,     // "... a link in its data folder."
};

// An open folder below another; holds its descriptor until destroyed.
class FolderBelow {
 public:
  int fd() const { return folder_.fd.get(); }
  const fs::path& path() const { return folder_.path; }  // base / relative, for messages
  LinkPlace place() const { return place_; }

 private:
  friend Result<FolderBelow> open_folder_below(const fs::path&, const fs::path&, bool, LinkPlace);
  friend Result<FolderBelow> open_subfolder_below(const FolderBelow&, std::string_view, bool);
  FolderBelow(WalkedFolder folder, LinkPlace place) : folder_(std::move(folder)), place_(place) {}
  WalkedFolder folder_;
  LinkPlace place_;
};

// "<path> is a link: Pelorcast writes nothing through a link in a session's
// folder." (or "in its data folder.").
std::string link_refusal(const fs::path& path, LinkPlace place);

// Opens `relative` below `base` (`base` itself as given; an empty
// `relative` opens `base`), making missing folders (0700) when `create`.
// Errors: "linked" with link_refusal's sentence for a component that is a
// link; "not_found" for a missing one when not `create`; "write_failed"
// with the reason for the rest (a ".." or absolute `relative` included).
Result<FolderBelow> open_folder_below(const fs::path& base, const fs::path& relative, bool create,
                                      LinkPlace place = LinkPlace::session_folder);
// Replaces the file `name` of the folder through its temporary file and a
// rename, as atomic_write does: a link of that name is replaced, never
// followed.
Status write_file_below(const FolderBelow& folder, std::string_view name, std::string_view bytes, unsigned mode);
// Reads the file `name` of the folder without following a link: "not_found",
// "linked" (the sentence above), "too_large" past `max_bytes`, "read_failed".
Result<std::string> read_file_below(const FolderBelow& folder, std::string_view name, std::uint64_t max_bytes);

// An entry of an open folder as it is itself: a link is listed as a link.
struct EntryBelow {
  std::string name;
  fs::file_type type = fs::file_type::unknown;
  std::chrono::system_clock::time_point modified;  // its last change
};
// The entries of the folder ("." and ".." aside), each looked at without
// following a link; one that cannot be looked at is left out, and a listing
// that fails part-way gives what it read.
std::vector<EntryBelow> entries_below(const FolderBelow& folder);
// Opens the folder `name` of the folder without following a link (made,
// 0700, when missing and `create`); errors as open_folder_below's.
Result<FolderBelow> open_subfolder_below(const FolderBelow& folder, std::string_view name, bool create);
// Removes the entry `name` of the folder, as fs::remove does: a file or a
// link (removed, never followed), or an empty folder. A missing one is no
// failure; else "write_failed" ("Could not remove <path>: <reason>").
Status remove_entry_below(const FolderBelow& folder, std::string_view name);

// The core of every whole-file write (common/files.hpp): `bytes` go to
// `temp`, created with `mode` and O_EXCL|O_NOFOLLOW, then renamed to `path`;
// both are relative to the folder `dir_fd` (AT_FDCWD: the current folder,
// or absolute paths), `shown` is the path errors name.
Status write_through_temp_at(int dir_fd, const fs::path& path, const fs::path& temp, const fs::path& shown,
                             std::string_view bytes, unsigned mode);
// And of every whole-file read: all of the open file `fd` (closed after),
// "not_regular" when it is not a regular file (read_open_regular_file),
// "too_large" past `max_bytes`, "read_failed"; `shown` is the path errors
// name.
Result<std::string> read_open_file(int fd, const fs::path& shown, std::uint64_t max_bytes);

}  // namespace ax
