// Lines for people go to standard error, lines other programs read to
// standard output. Nothing secret is ever passed here: callers mask tokens
// and keys first.
//
// Neither call writes: each hands its line to the writer thread of its
// stream and returns at once, so a reader that stops reading (a desktop app
// that no longer drains its pipe, a full terminal) never holds the caller.
// Each stream has one writer thread and one queue; lines leave in the order
// they were handed in, whole.
// - Log lines: the queue holds at most 2000 lines or 1 MiB. A line that
//   finds it full is dropped and counted; the next line that fits is
//   preceded by one line saying how many were dropped.
// - Standard output lines wait in their queue until the reader takes them.
//   Only past 16 MiB queued (a reader that has been gone for a long while)
//   is a line dropped, and the log says so.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <chrono>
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

// Hands a whole line (a newline is added) to standard output; failures (a
// reader that went away) are ignored.
void write_stdout_line(std::string_view line);

// Waits until every line handed in so far has been written, or until the
// writers have made no progress for `stall` (a reader that stopped). Gives
// true when everything was written. Called before the process ends.
bool flush_output_lines(std::chrono::milliseconds stall = std::chrono::seconds(2));

}  // namespace ax
