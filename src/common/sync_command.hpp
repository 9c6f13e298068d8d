// Running a short-lived program from a blocking thread (the blocking pool,
// a thread of its own) and keeping its output as raw bytes: git's binary
// diffs, NUL-separated listings. Coroutines use run_command instead.
//
// Every run has a time limit; past it the child's whole process group is
// killed. Output beyond `max_stdout` is read and dropped (`stdout_cut`).
// The call never fails: everything that can go wrong is in the result.
//
// Thread safety: free function; any number of runs at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ax {

struct SyncCommand {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // after the program name
  // When set, the child's environment is exactly this map.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::string> input;  // else standard input is the null device
  bool keep_stdout = true;           // else standard output is the null device
  bool keep_stderr = true;           // else standard error is the null device
  std::size_t max_stdout = SIZE_MAX;
  std::chrono::milliseconds time_limit{60'000};
};

struct SyncCommandResult {
  bool started = false;
  int spawn_errno = 0;       // when not started
  std::string spawn_error;   // the system's sentence when not started
  bool timed_out = false;    // killed at the time limit
  bool exited = false;       // ended by exit() (false: a signal, or not waited)
  int code = -1;             // the exit code when `exited`
  std::string stdout;        // raw bytes, at most max_stdout
  bool stdout_cut = false;   // more output than max_stdout came
  std::string stderr;        // raw bytes
  bool ok() const { return started && !timed_out && exited && code == 0; }
};

SyncCommandResult run_command_sync(const SyncCommand& command);

}  // namespace ax
