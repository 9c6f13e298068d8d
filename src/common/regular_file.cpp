/*
 * Names the kinds of special files and reads regular ones whole. read_regular_file opens the path
 * and read_regular_fd judges and reads the open descriptor. The text is filled only when the
 * outcome is read; a failure part way drops what was gathered.
 */
#include "common/regular_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ax {

std::optional<std::string_view> special_file_kind(unsigned mode) {
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) return std::nullopt;
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "other";
}

std::optional<std::string_view> special_file_kind(std::filesystem::file_type type) {
  using T = std::filesystem::file_type;
  switch (type) {
    case T::regular:
    case T::directory:
    case T::symlink:
    // Nothing being there is not a special kind, so these two answer like the usual ones; an
    // unknown type falls to "other".
    case T::not_found:
    case T::none:
      return std::nullopt;
    case T::fifo:
      return "fifo";
    case T::socket:
      return "socket";
    case T::block:
    case T::character:
      return "device";
    default:
      return "other";
  }
}

std::string_view special_kind_text(std::string_view kind) {
  if (kind == "fifo") return "named pipe";
  if (kind == "socket") return "socket";
  if (kind == "device") return "device";
  return "special file";
}

RegularFileRead read_regular_fd(int fd, std::uint64_t max_bytes) {
  using Outcome = RegularFileRead::Outcome;
  RegularFileRead out;
  struct stat st {};
  // Asks about the descriptor, not the path, so the file judged is the one read even if the path
  // is replaced meanwhile. On failure the outcome keeps its default, failed.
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
      // A signal interrupted the read before it gave any data; nothing is lost by reading again.
      if (errno == EINTR) continue;
      out.err = errno;
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    // Counts bytes really read rather than the size from fstat, so a file that grows meanwhile is
    // caught too. With a limit of 10, a file of 10 bytes passes and one of 11 is too large. The
    // text passes the limit by at most one buffer before it is dropped.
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
  // Without O_NONBLOCK, opening a named pipe for reading would wait for a writer before its kind
  // could be checked.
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
