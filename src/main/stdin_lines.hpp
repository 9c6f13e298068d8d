// Reading the host's standard input line by line, for the desktop app's
// lines. A line ends at "\n" (a "\r" before it is dropped); a last line
// without "\n" is handed on too. Bytes that are not valid UTF-8 are
// replaced, so one stray byte never ends the reading. A line longer than
// 1 MiB is skipped whole (and logged once), never buffered. Reads block on the
// blocking pool; the task ends at the end of input or on a read error.
#pragma once

#include <functional>
#include <string>

#include "common/blocking.hpp"

namespace ax {

Task<void> read_stdin_lines(int fd, std::function<void(std::string)> on_line);

}  // namespace ax
