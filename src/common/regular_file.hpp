// Reading a whole regular file without ever waiting at its open: the core
// of every whole-file read of the host (common/files.hpp adds its
// sentences) and of the helper program's reads of the host's files, which
// link only the core kit. A named pipe in a file's place would hold an
// ordinary open until some writer came; it is opened without waiting and
// refused, as are sockets and devices.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

// The kind of a file that is neither regular, a folder nor a link, as the
// file listing names it: "fifo", "socket", "device" or "other"; nothing
// for the three usual kinds. From a stat's mode, or from what
// std::filesystem says is there.
std::optional<std::string_view> special_file_kind(unsigned mode);
std::optional<std::string_view> special_file_kind(std::filesystem::file_type type);
// The kind in a person's words: "named pipe", "socket", "device", "special
// file".
std::string_view special_kind_text(std::string_view kind);

struct RegularFileRead {
  enum class Outcome {
    read,         // `text` is the whole file
    missing,      // it does not exist (or a file stands where a folder goes)
    not_regular,  // a named pipe, socket, device or folder
    too_large,    // more than the limit
    failed,       // any other failure; `err` is the system's reason
  };
  Outcome outcome = Outcome::failed;
  std::string text;
  int err = 0;
};

// The rest of the open file `fd` (left open; O_NONBLOCK is cleared once it
// is found to be a regular file).
RegularFileRead read_regular_fd(int fd, std::uint64_t max_bytes);

// Opens `path` (read-only, close-on-exec, without waiting, no controlling
// terminal) and reads it as above.
RegularFileRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace ax
