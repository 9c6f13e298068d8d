#include "common/folder_below.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"

namespace ax {

namespace {

std::string os_reason(int err) { return std::strerror(err); }

std::string link_sentence(const fs::path& path) {
  return path.string() + " is a link: Pelorcast writes nothing through a link in a session's folder.";
}

}  // namespace

FolderBelow::~FolderBelow() {
  if (fd_ >= 0) ::close(fd_);
}

FolderBelow::FolderBelow(FolderBelow&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Result<FolderBelow> open_folder_below(const fs::path& base, const fs::path& relative, bool create) {
  FolderBelow folder;
  folder.path_ = base;
  folder.fd_ = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd_ < 0) return fail("write_failed", fmt::format("Could not open {}: {}", base.string(), os_reason(errno)));
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    const fs::path shown = folder.path_ / part;
    if (part == ".." || part.has_root_path()) return fail("write_failed", fmt::format("{} is not below {}", shown.string(), base.string()));
    int next = ::openat(folder.fd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(folder.fd_, part.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("write_failed", fmt::format("Could not create {}: {}", shown.string(), os_reason(errno)));
      next = ::openat(folder.fd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      struct stat st {};
      if (::fstatat(folder.fd_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail("linked", link_sentence(shown));
      return fail("write_failed", fmt::format("Could not open {}: {}", shown.string(), os_reason(errno)));
    }
    ::close(std::exchange(folder.fd_, next));
    folder.path_ = shown;
  }
  return folder;
}

Status write_file_below(const FolderBelow& folder, std::string_view name, std::string_view bytes, unsigned mode) {
  const fs::path file(name);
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
    if (err == ELOOP)
      return fail("linked", link_sentence(shown));
    return fail("read_failed", fmt::format("Could not read {}: {}", shown.string(), os_reason(err)));
  }
  return read_open_file(fd, shown, max_bytes);
}

}  // namespace ax
