// Lines for people go to standard error, one write per line so lines from
// several threads never interleave. Nothing secret is ever passed here:
// callers mask tokens and keys first.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ax {

void log_line(std::string_view line);

template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line only the first time this `key` is seen in the process, so
// a failure that repeats on every call is reported once, not flooded.
void log_once(std::string_view key, std::string_view line);

// Writes a whole line (a newline is added) to standard output in one write;
// failures (a reader that went away) are ignored.
void write_stdout_line(std::string_view line);

}  // namespace ax
