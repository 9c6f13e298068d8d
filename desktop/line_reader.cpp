/*
 * Splits a descriptor's bytes into cleaned lines; `next_line` serves what the buffer already holds
 * and reads again only when no "\n" is left past `start_`.
 */
#include "line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace ax::desktop {

namespace {
constexpr std::size_t kReadSize = 8192;
}

std::string clean_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return is_valid_utf8(raw) ? std::string(raw) : decode_utf8_lossy(raw);
}

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    if (auto nl = buffer_.find('\n', start_); nl != std::string::npos) {
      std::string line = clean_line(std::string_view(buffer_).substr(start_, nl - start_));
      // Only the offset moves here; the consumed bytes are erased once, just before the next read.
      start_ = nl + 1;
      return line;
    }
    // For "a\nb" and then the end, "a" leaves through the branch above and "b" here; the emptied
    // buffer makes the next call return nullopt.
    if (ended_) {
      if (start_ >= buffer_.size()) return std::nullopt;
      std::string line = clean_line(std::string_view(buffer_).substr(start_));
      buffer_.clear();
      start_ = 0;
      return line;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[kReadSize];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace ax::desktop
