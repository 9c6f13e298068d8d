#include "common/file_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ax {

FileLines::FileLines(UniqueFd fd, std::uint64_t end, std::size_t max_line)
    : fd_(std::move(fd)), end_(end), max_line_(std::max<std::size_t>(max_line, 1)) {}

Result<FileLines> FileLines::open(const std::filesystem::path& path, std::size_t max_line) {
  // Without waiting at the open: a named pipe in its place would hold the
  // reading thread until some writer came.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail("not_found", fmt::format("{} does not exist", path.string()));
    return fail("read_failed", fmt::format("Could not read {}: {}", path.string(), std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail("read_failed", fmt::format("Could not read {}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return fail("read_failed", fmt::format("Could not read {}: it is not a regular file", path.string()));
  FileLines lines(std::move(fd), static_cast<std::uint64_t>(st.st_size), max_line);
  lines.shown_ = path.string();
  return lines;
}

Status FileLines::fill() {
  buffer_.erase(0, start_);
  base_ += start_;
  start_ = 0;
  // What a long line took goes once the buffer holds little again.
  if (buffer_.capacity() > 8 * kReadBytes && buffer_.size() < kReadBytes) buffer_.shrink_to_fit();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, end_ - read_));
  const std::size_t at = buffer_.size();
  if (at + want > buffer_.capacity()) {
    // Doubling while small; past a few reads, at once to what a line and
    // a read take at most, which the heap maps (its pages resident only as
    // they are filled): a long line is never copied from a buffer of half
    // its size into one of twice it.
    std::size_t grown = std::max(at + want, 2 * buffer_.capacity());
    if (grown > 4 * kReadBytes) grown = std::max(at + want, max_line_ + kReadBytes + 1);
    std::string larger;
    larger.reserve(grown);
    larger.append(buffer_);
    buffer_ = std::move(larger);
  }
  buffer_.resize(at + want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_.get(), buffer_.data() + at + got, want - got, static_cast<off_t>(read_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      buffer_.resize(at + got);
      return fail("read_failed", fmt::format("Could not read {}: {}", shown_, std::strerror(errno)));
    }
    if (n == 0) {
      // The file is shorter than it was: it ends here.
      end_ = read_ + got;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  buffer_.resize(at + got);
  read_ += got;
  return {};
}

Result<std::optional<FileLines::Line>> FileLines::next() {
  for (;;) {
    const std::size_t nl = buffer_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      const std::size_t length = nl - start_;
      Line line{std::string_view(buffer_).substr(start_, length), !long_line_ && length <= max_line_, true,
                base_ + start_};
      start_ = nl + 1;
      scanned_ = 0;
      long_line_ = false;
      return line;
    }
    const std::size_t pending = buffer_.size() - start_;
    scanned_ = pending;
    if (read_ >= end_) {
      if (pending == 0) return std::nullopt;
      Line line{std::string_view(buffer_).substr(start_), !long_line_ && pending <= max_line_, true, base_ + start_};
      start_ = buffer_.size();
      scanned_ = 0;
      long_line_ = false;
      return line;
    }
    if (pending > max_line_ || (long_line_ && pending >= kReadBytes)) {
      // A piece of a line past the bound, all but its last byte: a "\r"
      // there may be the one before the line's "\n".
      const std::size_t take = pending - 1;
      Line piece{std::string_view(buffer_).substr(start_, take), false, false, base_ + start_};
      start_ += take;
      scanned_ = 1;
      long_line_ = true;
      return piece;
    }
    if (auto read = fill(); !read) return std::unexpected(std::move(read.error()));
  }
}

}  // namespace ax
