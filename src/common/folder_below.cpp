#include "common/folder_below.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"

namespace ax {

namespace {

std::string os_reason(int err) { return std::strerror(err); }

}  // namespace

std::string link_refusal(const fs::path& path, LinkPlace place) {
  return path.string() + " is a link: Pelorcast writes nothing through a link in " +
         (place == LinkPlace::data_folder ? "its data folder." : "a session's folder.");
}

Result<FolderBelow> open_folder_below(const fs::path& base, const fs::path& relative, bool create, LinkPlace place) {
  UniqueFd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    const int err = errno;
    if (!create && (err == ENOENT || err == ENOTDIR))
      return fail("not_found", fmt::format("{} does not exist", base.string()));
    return fail("write_failed", fmt::format("Could not open {}: {}", base.string(), os_reason(err)));
  }
  std::vector<std::string> parts;
  fs::path shown = base;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    if (part == ".." || part.has_root_path())
      return fail("write_failed", fmt::format("{} is not below {}", shown.string(), base.string()));
    parts.push_back(part.native());
  }
  auto walked = walk_folders_below(std::move(top), base, parts, create);
  if (walked) return FolderBelow(std::move(*walked), place);
  const WalkStop& stop = walked.error();
  switch (stop.why) {
    case WalkStop::Why::link:
      return fail("linked", link_refusal(stop.shown, place));
    case WalkStop::Why::not_made:
      return fail("write_failed", fmt::format("Could not create {}: {}", stop.shown.string(), os_reason(stop.err)));
    case WalkStop::Why::missing:
      if (!create) return fail("not_found", fmt::format("{} does not exist", stop.shown.string()));
      break;
    case WalkStop::Why::failed:
      break;
  }
  return fail("write_failed", fmt::format("Could not open {}: {}", stop.shown.string(), os_reason(stop.err)));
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
      return fail("linked", link_refusal(shown, folder.place()));
    return fail("read_failed", fmt::format("Could not read {}: {}", shown.string(), os_reason(err)));
  }
  return read_open_file(fd, shown, max_bytes);
}

}  // namespace ax
