// Finding the `claude` program and the small process tools around it.
//
// `find_claude_command` decides which `claude` the host runs: a configured
// path (the caller's, else PELORCAST_CLAUDE), else the best of the usual
// install locations and the first `claude` on PATH judged by the version
// each reports, else what the person's login shells say `claude` is. It
// keeps nothing between calls; the probe wraps it in a cached look-up.
//
// `classify_claude_failure` turns the error text of a failed run into a code
// and a sentence for the person (not installed, too old, key refused,
// signed out).
//
// Nothing here fails with an error of its own: what cannot be had becomes
// nothing, false or an empty text. Thread safety: free functions; the only
// kept state is the login shell's PATH (computed once, behind a lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/claude_profile.hpp"
#include "common/blocking.hpp"

namespace ax {

struct ClaudeLocation {
  std::string path;  // as built (a leading "~" expanded), links not resolved
  std::string how;   // "setting", "probe", "path" or "shell"
  friend bool operator==(const ClaudeLocation&, const ClaudeLocation&) = default;
};

struct RunOutcome {
  std::string stdout;   // lossy UTF-8
  std::string message;  // start/wait error, else "timed out", else stderr
  bool ok = false;      // started, ended in time, exit status 0
};

struct ClaudeFailure {
  std::string code;
  std::string message;
  friend bool operator==(const ClaudeFailure&, const ClaudeFailure&) = default;
};

// A login shell to ask, with its arguments.
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// Everything a search looks at, so tests can point it at folders of their
// own. `for_host` fills it from this process: its environment, home folder,
// the fixed install locations and the login shells.
struct ClaudeSearch {
  std::map<std::string, std::string> env;
  std::vector<std::string> locations;  // in the order they are tried
  std::vector<ShellCommand> shells;    // empty when login shells are not asked
  std::chrono::milliseconds version_limit{5000};
  std::chrono::milliseconds shell_limit{8000};

  static ClaudeSearch for_host();
};

// The nine usual install locations (or the five under the home folder).
std::vector<std::string> claude_install_locations(const std::string& home, bool home_only);
// bash -lc, bash -lic, then $SHELL -lic (when set and not "bash").
std::vector<ShellCommand> claude_login_shells(const std::map<std::string, std::string>& env);

Task<std::optional<ClaudeLocation>> find_claude_command(std::optional<std::string> configured);
// The search without an explicit path (steps 2 to 7).
Task<std::optional<ClaudeLocation>> search_claude_command(const ClaudeSearch& search);

bool is_executable_file(const std::string& path);
std::map<std::string, std::string> read_host_env();

Task<RunOutcome> run_with_timeout(std::chrono::milliseconds limit, std::string program,
                                  std::vector<std::string> args, std::map<std::string, std::string> env);
// Standard output of a login-shell run within `limit` (8 s by default);
// nothing when it could not start, or ran out of time without output.
Task<std::optional<std::string>> run_shell_capture(ShellCommand command,
                                                   std::chrono::milliseconds limit = std::chrono::milliseconds(8000));
// Kills the login shells asked right now and lets no new one start: the
// host's stop, which would otherwise wait on shells that ignore SIGTERM.
void end_login_shell_probes();

// The version numbers in `--version` output ("2.1.358 (Claude Code)" ->
// {2,1,358}); nothing without a dotted number.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text);
// The path a login shell's answer to "command -v claude" names, or nothing.
std::optional<std::string> claude_path_from_shell_output(std::string_view output, const std::string& home);

// The PATH of the person's login shell, asked once per run of the host.
Task<std::optional<std::string>> login_shell_path();
// The same question asked afresh of `shell` (no caching).
Task<std::optional<std::string>> ask_login_shell_path(std::string shell);

std::vector<std::string> split_path_list(std::string_view value);
std::string claude_child_path(std::string_view program, const std::optional<std::string>& login_path,
                              std::string_view base_path, const std::string& home);

std::optional<ClaudeFailure> classify_claude_failure(std::string_view text, const ClaudeProfile& profile,
                                                     std::optional<std::string_view> code);
// What callers answer when no `claude` can be found at all.
ClaudeFailure claude_not_found_failure();

}  // namespace ax
