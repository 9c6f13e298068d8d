// Reading a child's output line by line through an 8 KiB buffer, for the
// host's standard output and standard error. A line ends at "\n" (a "\r"
// just before it is dropped); a last line without "\n" is handed on too.
// Bytes that are not valid UTF-8 are replaced by U+FFFD, so one stray byte
// never ends the reading: the host's output is always read to its end.
//
// Thread safety: one reader per descriptor, used by one thread at a time
// (the reader can be handed from one thread to another with what it has
// read ahead).
#pragma once

#include <optional>
#include <string>

namespace ax::desktop {

class LineReader {
 public:
  // Takes over `fd` and closes it when destroyed.
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line (without its line end, decoded lossily), or nullopt at
  // the end of the output or on a read error. Interrupted reads are retried.
  std::optional<std::string> next_line();

  int fd() const { return fd_; }

 private:
  int fd_;
  bool ended_ = false;
  std::string buffer_;
  std::size_t start_ = 0;
};

// The line as text: a trailing "\r" dropped, invalid UTF-8 replaced.
std::string clean_line(std::string_view raw);

}  // namespace ax::desktop
