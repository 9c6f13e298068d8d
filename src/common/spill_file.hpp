// Bytes that wait on disk rather than in memory (a body still coming in,
// an answer made ahead of a reader that is slow to take it): a file with
// no name in the data folder (set_data_folder; the system's temporary
// folder before one is named), made for its one user and gone with its
// descriptor however the process ends, a kill included. Where the folder's
// file system has no files without a name, the file is made under a
// unique name and its name removed at once.
//
// Appends go at the end; reads take any range of what was appended.
//
// Thread safety: a SpillFile belongs to one user at a time; its calls
// read and write the disk, so they are made on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/folder_open.hpp"

namespace ax {

class SpillFile {
 public:
  // Error code "spill_failed" with "Could not keep <what> on disk in
  // <folder>: <reason>".
  static Result<SpillFile> open(std::string_view what);

  SpillFile(SpillFile&&) noexcept = default;
  SpillFile& operator=(SpillFile&&) noexcept = default;

  // The same errors, for a write that failed (the disk full, say).
  Status append(std::string_view bytes);
  // `count` bytes from `offset` into `out` (replaced): fewer only past the
  // end of what was appended.
  Status read(std::uint64_t offset, std::size_t count, std::string& out) const;
  std::uint64_t size() const { return size_; }

 private:
  SpillFile(UniqueFd fd, std::string what, std::string folder)
      : fd_(std::move(fd)), what_(std::move(what)), folder_(std::move(folder)) {}
  Error failed(int err) const;

  UniqueFd fd_;
  std::string what_;
  std::string folder_;
  std::uint64_t size_ = 0;
};

}  // namespace ax
