/*
 * Stores bytes behind one descriptor and gives ranges of them back. Opening chooses the folder and
 * gets the descriptor; append writes at size_ and moves it on, and read takes size_ as the end of
 * the data. Both pass explicit offsets, so the descriptor's own file position plays no part.
 */
#include "common/spill_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/event_loop_thread.hpp"
#include "common/files.hpp"
#include "common/random.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

fs::path spill_folder() {
  if (auto data = named_data_folder()) return *data;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

// A file without a name in `folder`, or one whose name is removed at once.
int open_nameless(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that mean nameless files are not supported here lead to the named file; any other,
  // such as a full disk, goes back with errno set.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  const fs::path named = folder / (".spill-" + random_hex(16) + ".tmp");
  fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::unlink(named.c_str());
  return fd;
}

}  // namespace

Result<SpillFile> SpillFile::open(std::string_view what) {
  note_blocking_call();
  const fs::path folder = spill_folder();
  UniqueFd fd(open_nameless(folder));
  SpillFile file(std::move(fd), std::string(what), folder.string());
  if (!file.fd_) return std::unexpected(file.failed(errno));
  return file;
}

Error SpillFile::failed(int err) const {
  return Error{"spill_failed", fmt::format("Could not keep {} on disk in {}: {}", what_, folder_, std::strerror(err))};
}

Status SpillFile::append(std::string_view bytes) {
  note_blocking_call();
  while (!bytes.empty()) {
    // A short write is carried on: with size_ 100 and 10 bytes given, a write of 6 makes size_ 106
    // and the last 4 go there. A later failure leaves those 6 counted.
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failed(n < 0 ? errno : ENOSPC));
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status SpillFile::read(std::uint64_t offset, std::size_t count, std::string& out) const {
  note_blocking_call();
  out.clear();
  if (offset >= size_) return {};
  // With size_ 100, offset 90 and count 50 this gives 10; the check above keeps the subtraction
  // from wrapping.
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  // Stands when pread meets the end of the file early, which sets no errno.
  int err = EIO;
  out.resize_and_overwrite(count, [&](char* data, std::size_t room) -> std::size_t {
    std::size_t got = 0;
    while (got < room) {
      const ssize_t n = ::pread(fd_.get(), data + got, room - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (out.size() < count) return std::unexpected(failed(err));
  return {};
}

}  // namespace ax
