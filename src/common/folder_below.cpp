/*
 * Opens folders below a base and reads, writes, lists and removes their entries by descriptor, so
 * a path is not looked up again from its top once its folder is open. open_folder_below opens the
 * base, turns the relative path into plain components and hands both to walk_folders_below. The
 * resulting FolderBelow carries the descriptor the other functions work through, plus a path that
 * serves messages. walk_refusal turns a stopped walk into the error codes callers see, and the
 * LinkPlace kept in the folder picks the sentence for a link.
 */
#include "common/folder_below.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"

namespace ax {

namespace {

std::string os_reason(int err) { return std::strerror(err); }

fs::file_type file_type_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  return fs::file_type::unknown;
}

// Why a walk that stopped opened no folder, in open_folder_below's terms.
Error walk_refusal(const WalkStop& stop, LinkPlace place, bool create) {
  // The `missing` case depends on `create`. A regular file standing where a folder should go also
  // counts as missing: without `create` that is "not_found", with it the case falls through to
  // "write_failed" with the system's reason, since the folder could not be had.
  switch (stop.why) {
    case WalkStop::Why::link:
      return Error{"linked", link_refusal(stop.shown, place)};
    case WalkStop::Why::not_made:
      return Error{"write_failed", fmt::format("Could not create {}: {}", stop.shown.string(), os_reason(stop.err))};
    case WalkStop::Why::missing:
      if (!create) return Error{"not_found", fmt::format("{} does not exist", stop.shown.string())};
      break;
    case WalkStop::Why::failed:
      break;
  }
  return Error{"write_failed", fmt::format("Could not open {}: {}", stop.shown.string(), os_reason(stop.err))};
}

}  // namespace

std::string link_refusal(const fs::path& path, LinkPlace place) {
  return path.string() + " is a link: Pelorcast writes nothing through a link in " +
         (place == LinkPlace::data_folder ? "its data folder." : "a session's folder.");
}

Result<FolderBelow> open_folder_below(const fs::path& base, const fs::path& relative, bool create, LinkPlace place) {
  UniqueFd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    // errno is saved at once, because building the message may change it.
    const int err = errno;
    // The base itself is never made, so with `create` a missing base is a "write_failed" rather
    // than a "not_found".
    if (!create && (err == ENOENT || err == ENOTDIR))
      return fail("not_found", fmt::format("{} does not exist", base.string()));
    return fail("write_failed", fmt::format("Could not open {}: {}", base.string(), os_reason(err)));
  }
  std::vector<std::string> parts;
  fs::path shown = base;
  for (const fs::path& part : relative) {
    // Iterating a path can yield empty and "." parts: "a/./b/" gives "a", ".", "b" and an empty
    // last one, and leaves parts {"a", "b"}.
    if (part.empty() || part == ".") continue;
    shown /= part;
    // Checked for the whole path before the walk starts, so a bad component late in `relative`
    // leaves no folders made for the earlier ones.
    if (part == ".." || part.has_root_path())
      return fail("write_failed", fmt::format("{} is not below {}", shown.string(), base.string()));
    parts.push_back(part.native());
  }
  // The walk takes over `top`. With no parts it takes no step and gives the base's own descriptor
  // back.
  auto walked = walk_folders_below(std::move(top), base, parts, create);
  if (walked) return FolderBelow(std::move(*walked), place);
  return std::unexpected(walk_refusal(walked.error(), place, create));
}

Status write_file_below(const FolderBelow& folder, std::string_view name, std::string_view bytes, unsigned mode) {
  const fs::path file(name);
  // File and temporary file are both named relative to the open folder, so the rename stays within
  // it even if the folder's path has come to mean something else. The joined path is for error
  // texts.
  return write_through_temp_at(folder.fd(), file, atomic_temp_path(file), folder.path() / file, bytes, mode);
}

Result<std::string> read_file_below(const FolderBelow& folder, std::string_view name, std::uint64_t max_bytes) {
  const fs::path shown = folder.path() / std::string(name);
  // Without waiting at the open: a named pipe of that name would hold the
  // thread until a writer came (read_open_regular_file refuses it).
  int fd = ::openat(folder.fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return fail("not_found", fmt::format("{} does not exist", shown.string()));
    // With O_NOFOLLOW, ELOOP is how the open reports that the last component is a link.
    if (err == ELOOP)
      return fail("linked", link_refusal(shown, folder.place()));
    return fail("read_failed", fmt::format("Could not read {}: {}", shown.string(), os_reason(err)));
  }
  // read_open_file closes `fd`, so it is held as a plain int here and needs no close on this path.
  return read_open_file(fd, shown, max_bytes);
}

std::vector<EntryBelow> entries_below(const FolderBelow& folder) {
  std::vector<EntryBelow> out;
  // The listing reads through a descriptor of its own, so the folder's
  // stays where it is for the looks and removals that follow.
  const int listed = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return out;
  // On success the stream owns `listed` and closedir closes it; on failure it still belongs to
  // this function.
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return out;
  }
  // The names are copied out first, because an entry readdir returned may be overwritten by the
  // next call.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (std::string& name : names) {
    struct stat st {};
    // An entry removed since the listing fails here and is skipped.
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Seconds and nanoseconds are joined before the cast, so the fraction survives as far as the
    // system clock's own tick allows.
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.push_back(EntryBelow{std::move(name), file_type_of(st.st_mode),
                             std::chrono::system_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(since))});
  }
  return out;
}

Result<FolderBelow> open_subfolder_below(const FolderBelow& folder, std::string_view name, bool create) {
  // The walk consumes the descriptor it starts from, so it gets a duplicate and `folder` stays
  // usable.
  UniqueFd at(::dup(folder.fd()));
  if (!at) return fail("write_failed", fmt::format("Could not open {}: {}", folder.path().string(), os_reason(errno)));
  const fs::path shown = folder.path() / std::string(name);
  // The name must be a single component: in "a/b" O_NOFOLLOW would guard only "b", and a link at
  // "a" would be followed.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail("write_failed", fmt::format("{} is not below {}", shown.string(), folder.path().string()));
  auto walked = walk_folders_below(std::move(at), folder.path(), {std::string(name)}, create);
  if (walked) return FolderBelow(std::move(*walked), folder.place());
  return std::unexpected(walk_refusal(walked.error(), folder.place(), create));
}

Status remove_entry_below(const FolderBelow& folder, std::string_view name) {
  const std::string own(name);
  // Tried as a file or link first, which needs no look at the entry beforehand.
  if (::unlinkat(folder.fd(), own.c_str(), 0) == 0) return {};
  int err = errno;
  // Unlinking a folder gives EISDIR on Linux and EPERM by POSIX. EPERM has other causes too, so
  // the entry's type decides whether a folder removal is tried; otherwise the first error stands.
  if (err == EISDIR || err == EPERM) {
    struct stat st {};
    if (::fstatat(folder.fd(), own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (::unlinkat(folder.fd(), own.c_str(), AT_REMOVEDIR) == 0) return {};
      // A folder that still has entries ends here, and its reason replaces the one from the first
      // attempt.
      err = errno;
    }
  }
  // Covers an entry that was missing from the start and one that vanished between the two
  // attempts.
  if (err == ENOENT) return {};
  return fail("write_failed", fmt::format("Could not remove {}: {}", (folder.path() / own).string(), os_reason(err)));
}

}  // namespace ax
