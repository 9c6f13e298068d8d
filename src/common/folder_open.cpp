/*
 * Walks down a path one folder at a time, opening each component relative to the descriptor of the
 * one before and refusing links. open_in_folder checks the relative path, walks to the parent
 * folder and opens the last component there with the caller's flags; read_file_in_folder builds on
 * it to read a whole file. When an open fails, why_open_failed sorts the cause into a WalkStop,
 * which open_error words for open_in_folder's callers. UniqueFd owns the descriptors along the
 * way, so each early return closes what was open.
 */
#include "common/folder_open.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"

namespace ax {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The components of a relative path with none empty, "." or "..".
std::optional<std::vector<std::string>> plain_components(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    // A trailing slash is refused as well: "a/" iterates as "a" and an empty part.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    out.push_back(name);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The refusal of open_in_folder for a walk that stopped.
Error open_error(const WalkStop& stop) {
  switch (stop.why) {
    case WalkStop::Why::link:
      return Error{"is_link", fmt::format("{} is a link, which is not followed here.", stop.shown.string())};
    case WalkStop::Why::missing:
      return Error{"not_found", fmt::format("{} does not exist", stop.shown.string())};
    case WalkStop::Why::not_made:
    case WalkStop::Why::failed:
      break;
  }
  return Error{"open_failed", fmt::format("Could not open {}: {}", stop.shown.string(), std::strerror(stop.err))};
}

}  // namespace

WalkStop::Why why_open_failed(int dir, const std::string& name, int err) {
  struct stat st {};
  // Opening a link with O_NOFOLLOW gives ELOOP, or on some systems EMLINK, and with O_DIRECTORY
  // added it can give ENOTDIR. A plain file in a folder's place gives ENOTDIR too, so the entry
  // itself is looked at to tell them apart.
  if ((err == ELOOP || err == ENOTDIR || err == EMLINK) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return WalkStop::Why::link;
  if (err == ENOENT || err == ENOTDIR) return WalkStop::Why::missing;
  return WalkStop::Why::failed;
}

std::expected<WalkedFolder, WalkStop> walk_folders_below(UniqueFd at, fs::path shown,
                                                         const std::vector<std::string>& parts, bool create) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (const std::string& name : parts) {
    shown /= name;
    UniqueFd next(::openat(at.get(), name.c_str(), kFolder));
    // Kept now, since the calls that follow may overwrite errno.
    int err = next ? 0 : errno;
    if (!next && err == ENOENT && create) {
      // EEXIST means something else made the entry in the meantime. That is no failure yet: the
      // second open finds out whether it is a folder, and still refuses a link.
      if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(WalkStop{WalkStop::Why::not_made, shown, errno});
      next = UniqueFd(::openat(at.get(), name.c_str(), kFolder));
      err = next ? 0 : errno;
    }
    // `at` is still the parent here, as why_open_failed needs it to look at `name`.
    if (!next) return std::unexpected(WalkStop{why_open_failed(at.get(), name, err), shown, err});
    // The assignment closes the parent's descriptor, so the walk holds one folder open between
    // steps, however deep the path.
    at = std::move(next);
  }
  return WalkedFolder{std::move(at), std::move(shown)};
}

Result<UniqueFd> open_in_folder(const fs::path& folder, const fs::path& relative, int flags, unsigned mode) {
  auto parts = plain_components(relative);
  if (!parts) return fail("bad_path", fmt::format("{} is not a plain path inside its folder", relative.string()));
  UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail("not_found", fmt::format("{} does not exist", folder.string()));
    return fail("open_failed", fmt::format("Could not open {}: {}", folder.string(), std::strerror(err)));
  }
  // The last component is split off because the walk opens folders only: "a/b.txt" walks to "a"
  // and then opens "b.txt" with the caller's flags. A single component leaves no parts, and the
  // walk returns `folder` itself.
  const std::string last = parts->back();
  parts->pop_back();
  auto walked = walk_folders_below(std::move(top), folder, *parts, false);
  if (!walked) return std::unexpected(open_error(walked.error()));
  const fs::path shown = walked->path / last;
  UniqueFd file(::openat(walked->fd.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!file) {
    const int err = errno;
    // `dir` must be the parent's descriptor that the failed open used, so the cause is sought in
    // the same folder.
    return std::unexpected(open_error(WalkStop{why_open_failed(walked->fd.get(), last, err), shown, err}));
  }
  return file;
}

Result<std::string> read_file_in_folder(const fs::path& folder, const fs::path& relative, std::uint64_t max_bytes) {
  auto file = open_in_folder(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  // read_open_regular_file leaves the descriptor open; `file` closes it on return.
  return read_open_regular_file(file->get(), folder / relative, max_bytes);
}

}  // namespace ax
