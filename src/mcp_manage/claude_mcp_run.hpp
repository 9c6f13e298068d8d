// The short `claude` runs of MCP and plugin management (remove, logout,
// get, list, add, plugin actions) and the one sentence a failed run is
// reduced to for the person. What a run prints is kept within the bound of
// a file another program writes (4 MiB of each output); its readers name
// an output past it with output_larger_than's sentence.
//
// Thread safety: free functions; the patterns are compiled once and shared.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json_file.hpp"

namespace ax {

// What is kept of each output of a run.
inline constexpr std::size_t kClaudeOutputCapture = kToolFileBound.max_bytes + 1;

struct ClaudeMcpRun {
  std::string claude;  // the program
  std::vector<std::string> args;
  // The child's whole environment: nothing of the host's own is added.
  std::map<std::string, std::string> env;
  int time_limit_ms = 60000;
  // Used when it exists; otherwise, and when none is given, the home folder.
  std::optional<std::filesystem::path> folder;
  // At most this many bytes of each output are kept (the rest is read and
  // dropped), as CommandOptions::capture_limit: what claude prints is read
  // as a file another program writes (kToolFileBound), a byte more kept to
  // tell one past it.
  std::size_t capture_limit = kClaudeOutputCapture;
};

struct ClaudeMcpOutput {
  std::string stdout;
  std::string stderr;
  std::optional<int> code;  // none when a signal ended the child
  bool ok = false;          // exited normally with 0
  // An output reached the capture limit: what is kept is its beginning.
  bool stdout_cut = false;
  bool stderr_cut = false;
};

// "<what> is not read: it is larger than 4 MiB.": the sentence of an
// output past what is read of one, `what` naming it ("Claude Code's list
// of MCP servers").
std::string output_larger_than(std::string_view what);
// output_larger_than("What Claude Code printed") when an output of the run
// reached what is kept of it (its end, where claude says how the run went,
// is not there to read); none when all of both was kept.
std::optional<std::string> unread_output(const ClaudeMcpOutput& output);

// The output of a run that ended; the runner's sentence when the child
// could not start or outlived its time limit (it is killed then).
Task<std::expected<ClaudeMcpOutput, std::string>> run_claude_mcp(ClaudeMcpRun run);

// The first meaningful line of what claude printed (standard error first),
// preferring one that reads like a failure, without a leading "Error:",
// colour and carriage returns removed and secret-looking values masked;
// "Claude Code exited <code>." or "Claude Code exited by a signal." when
// it printed nothing meaningful; unread_output's sentence when what it
// printed was more than is kept.
std::string claude_run_failure_text(const ClaudeMcpOutput& output);

// None for a run that exited 0; else the runner's sentence or claude's.
std::optional<std::string> claude_mcp_run_failure(const std::expected<ClaudeMcpOutput, std::string>& out);

}  // namespace ax
