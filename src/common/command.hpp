// The one way the host runs a short-lived program and reads what it printed
// (service managers, `claude --version`, git queries and the like). The
// whole output is collected in memory; long-running children with streamed
// output use AsyncChild directly.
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
};

struct CommandOutput {
  std::string stdout;  // lossy UTF-8
  std::string stderr;  // lossy UTF-8
  std::optional<std::string> error;  // the OS sentence when the run failed
  int code = -1;  // exit code; -1 on a signal, a time-out or a failed start
  bool timed_out = false;
};

Task<CommandOutput> run_command(std::string program, std::vector<std::string> args,
                                CommandOptions options = {});

}  // namespace ax
