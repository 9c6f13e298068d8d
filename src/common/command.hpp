// The one way the host runs a short-lived program and reads what it printed
// (service managers, `claude --version`, git queries and the like). The
// output is collected in memory (up to `capture_limit` bytes per stream when
// one is set: the rest is read and dropped); long-running children with
// streamed output use AsyncChild directly.
//
// The call never fails: everything that can go wrong is in the result.
// Abandoning the call (cancellation, a caller's own time-out) kills the
// child's process group.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

struct CommandOptions {
  std::optional<std::string> input;  // else standard input is /dev/null
  std::optional<std::filesystem::path> folder;
  std::optional<std::chrono::nanoseconds> time_limit;
  // When set, the child's environment is exactly this map.
  std::optional<std::map<std::string, std::string>> environment;
  // When set, at most this many bytes of each of standard output and
  // standard error are kept; the child's further output is read and
  // dropped, so it never blocks on a full pipe nor grows the host's memory.
  std::optional<std::size_t> capture_limit;
};

struct CommandOutput {
  std::string stdout;  // lossy UTF-8
  std::string stderr;  // lossy UTF-8
  std::optional<std::string> error;  // the OS sentence when the run failed
  int code = -1;  // exit code; -1 on a signal, a time-out or a failed start
  bool timed_out = false;
  // The stream reached the capture limit (what is kept is its beginning;
  // a character cut at the limit is left out rather than replaced).
  bool stdout_cut = false;
  bool stderr_cut = false;
};

// Builds an argument list from words. Inside a coroutine, write
// `co_await run_command("git", arg_list("status", path))` rather than a braced
// list: g++ 12 cannot compile a braced list of strings in an expression that
// holds a co_await ("array used as initializer").
template <class... Words>
std::vector<std::string> arg_list(Words&&... words) {
  std::vector<std::string> out;
  out.reserve(sizeof...(words));
  (out.emplace_back(std::forward<Words>(words)), ...);
  return out;
}

Task<CommandOutput> run_command(std::string program, std::vector<std::string> args,
                                CommandOptions options = {});

}  // namespace ax
