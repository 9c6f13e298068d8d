// Reading a file's lines a piece of the file at a time, never the whole
// file: for files of lines another program writes (a transcript), whose
// size has no bound of its own. A line up to the reader's bound is handed
// whole; a longer one is handed in pieces as they are read, so a reader
// that passes such a line over or copies it as it is never holds it whole.
//
// Thread safety: a FileLines belongs to one reader; it blocks on the file
// (use it on the blocking pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/folder_open.hpp"

namespace ax {

class FileLines {
 public:
  // What one read of the file takes at most.
  static constexpr std::size_t kReadBytes = 1u << 20;

  // The lines of the open file `fd` from its start up to `end` bytes (what
  // the file held when it was looked at: bytes added later are not read),
  // lines of at most `max_line` bytes whole.
  FileLines(UniqueFd fd, std::uint64_t end, std::size_t max_line);
  // The lines of the regular file at `path` as it is now. Errors:
  // "not_found", "read_failed" with "Could not read <path>: <reason>".
  static Result<FileLines> open(const std::filesystem::path& path, std::size_t max_line);

  struct Line {
    // The line without its "\n" (a "\r" before it kept), or a piece of a
    // line longer than the bound.
    std::string_view text;
    bool whole = true;     // false: a piece of a line past the bound
    bool ends = true;      // the piece ends its line (always, for a whole line)
    std::uint64_t at = 0;  // where the line (or the piece) starts in the file
  };
  // The next line or piece; none after the last (a last line without its
  // "\n" is a line too). What it points at lasts until the next call.
  // Errors: "read_failed" with the path (or "the file") and the reason.
  Result<std::optional<Line>> next();

  // Where the lines handed so far end (after the last one's "\n").
  std::uint64_t offset() const { return base_ + start_; }

 private:
  Status fill();

  UniqueFd fd_;
  std::uint64_t end_ = 0;
  std::size_t max_line_ = 0;
  std::string shown_ = "the file";
  std::string buffer_;        // bytes read, from base_ on
  std::uint64_t base_ = 0;    // where buffer_ starts in the file
  std::size_t start_ = 0;     // of the next line (or piece) in buffer_
  std::size_t scanned_ = 0;   // bytes from start_ known to hold no "\n"
  std::uint64_t read_ = 0;    // bytes of the file read into buffers so far
  bool long_line_ = false;    // the pieces handed are of a line past the bound
};

}  // namespace ax
