// Opening a file inside a folder without following links: the one way the
// host opens files under folders that other programs may have put links
// into (a cloned repository's folder, the attachments of the data folder).
//
// Every component below the folder is opened without following a link, so
// a link anywhere on the way (a folder swapped for a link to elsewhere
// included) is refused instead of leading out of the folder, and the check
// is made by the open itself, with nothing to swap between a check and the
// use. The folder itself is opened as it is named (links followed).
//
// Thread safety: free functions without state; UniqueFd is a plain owner.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ax {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Where a walk down a folder's components stopped, and why.
struct WalkStop {
  enum class Why {
    link,      // the component is a link
    missing,   // it does not exist (or a file stands where a folder goes)
    not_made,  // it was missing and making it failed
    failed,    // any other failure of the open
  };
  Why why = Why::failed;
  std::filesystem::path shown;  // the folder joined with the components up to this one
  int err = 0;                  // the system's reason
};

// A folder reached by the walk: its descriptor and its path for messages.
struct WalkedFolder {
  UniqueFd fd;
  std::filesystem::path path;
};

// Opens each of `parts` in turn below the open folder `at` (whose path for
// messages is `shown`) as a folder, following no link; when `create`, a
// missing one is made (0700) first. The one walk of every no-link open.
std::expected<WalkedFolder, WalkStop> walk_folders_below(UniqueFd at, std::filesystem::path shown,
                                                         const std::vector<std::string>& parts, bool create);

// Why an open of `name` in the open folder `dir` failed with `err` (the
// errno read right after that open): a link is told apart from everything
// else by looking at the entry itself.
WalkStop::Why why_open_failed(int dir, const std::string& name, int err);

// Opens `relative` under `folder` with open(2)'s `flags` (O_CLOEXEC and
// O_NOFOLLOW are added) and `mode` for a file O_CREAT makes. `relative`
// must be a relative path without "." or ".." components. Errors:
//   "bad_path"     `relative` is absolute, empty or has such a component;
//   "not_found"    a component does not exist;
//   "is_link"      a component is a link ("<path> is a link, which is not
//                  followed here.");
//   "open_failed"  any other failure, with the system's reason.
Result<UniqueFd> open_in_folder(const std::filesystem::path& folder, const std::filesystem::path& relative, int flags,
                                unsigned mode = 0600);

// The whole of a regular file inside `folder` opened as above. The open
// never waits (a named pipe without a writer would hold it for good);
// a named pipe, socket or device gives "not_regular" ("<path> is not a
// regular file."), a file larger than `max_bytes` "too_large", a read
// failure "read_failed".
Result<std::string> read_file_in_folder(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                        std::uint64_t max_bytes = UINT64_MAX);

// Reads the rest of the open file `fd` (left open; O_NONBLOCK is cleared).
// "not_regular" when it is not a regular file, "too_large" past
// `max_bytes`, else "read_failed"; the sentences name `shown`.
Result<std::string> read_open_regular_file(int fd, const std::filesystem::path& shown, std::uint64_t max_bytes);

}  // namespace ax
