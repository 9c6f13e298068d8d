#include "common/regular_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ax {

RegularFileRead read_regular_fd(int fd, std::uint64_t max_bytes) {
  using Outcome = RegularFileRead::Outcome;
  RegularFileRead out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.outcome = Outcome::not_regular;
    return out;
  }
  // Opened without waiting; the reads of a regular file may wait.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0)
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > max_bytes) {
      out.outcome = Outcome::too_large;
      out.text.clear();
      return out;
    }
  }
  out.outcome = Outcome::read;
  return out;
}

RegularFileRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    RegularFileRead out;
    out.err = errno;
    if (out.err == ENOENT || out.err == ENOTDIR) out.outcome = RegularFileRead::Outcome::missing;
    return out;
  }
  RegularFileRead out = read_regular_fd(fd, max_bytes);
  ::close(fd);
  return out;
}

}  // namespace ax
