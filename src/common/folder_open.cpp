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
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    out.push_back(name);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Why opening `name` under `dir` failed with `err`: a link is told apart
// from everything else by looking at the entry itself.
Error open_error(int dir, const std::string& name, const fs::path& shown, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR || err == EMLINK) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error{"is_link", fmt::format("{} is a link, which is not followed here.", shown.string())};
  if (err == ENOENT || err == ENOTDIR) return Error{"not_found", fmt::format("{} does not exist", shown.string())};
  return Error{"open_failed", fmt::format("Could not open {}: {}", shown.string(), std::strerror(err))};
}

}  // namespace

Result<UniqueFd> open_in_folder(const fs::path& folder, const fs::path& relative, int flags, unsigned mode) {
  auto parts = plain_components(relative);
  if (!parts) return fail("bad_path", fmt::format("{} is not a plain path inside its folder", relative.string()));
  UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail("not_found", fmt::format("{} does not exist", folder.string()));
    return fail("open_failed", fmt::format("Could not open {}: {}", folder.string(), std::strerror(err)));
  }
  fs::path shown = folder;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    shown /= name;
    UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(open_error(at.get(), name, shown, errno));
    at = std::move(next);
  }
  const std::string& last = parts->back();
  shown /= last;
  UniqueFd file(::openat(at.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!file) return std::unexpected(open_error(at.get(), last, shown, errno));
  return file;
}

Result<std::string> read_file_in_folder(const fs::path& folder, const fs::path& relative, std::uint64_t max_bytes) {
  auto file = open_in_folder(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  return read_open_regular_file(file->get(), folder / relative, max_bytes);
}

}  // namespace ax
