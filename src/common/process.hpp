// Starting child processes: posix_spawn from an argument list (never a shell
// string), each child in a process group of its own so that it and its
// descendants can be ended together, signal handling reset to the defaults
// (the host ignores SIGPIPE; children must not inherit that), and only the
// three standard descriptors passed down: every descriptor above 2 is closed
// in the child, whatever flags it carries in the host.
//
// The host is a child subreaper: what its children's trees orphan is
// reparented to it and must be reaped, yet never a child some caller still
// waits for itself (its exit status would be lost). So every child
// spawn_child starts is "awaited" until it is reaped through
// wait_own_child; reap_orphan reaps only children that are not.
//
// Every child is the host's to end, but for the programs started for the
// person (their browser through the desktop's opener, a terminal): once the
// host has named its mark (set_host_child_mark), each other child carries
// it in its environment, and so does whatever that child starts, so the
// host's stop ends them all and a start after a kill -9 finds them by it
// (procs/run_marks.hpp, procs/leftover_sweep.hpp).
//
// Thread safety: free functions; a SpawnedChild is owned by one caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace ax {

struct SpawnSpec {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // after the program name
  // When set, the child's environment is exactly this map.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::filesystem::path> folder;
  bool pipe_stdin = false;  // else the null device
  bool pipe_stdout = true;  // else the null device
  bool pipe_stderr = true;  // else the null device
  // False for a program started for the person, which may outlive the
  // host: it gets no host mark.
  bool ends_with_host = true;
  // Without pipe_stdin: the child reads this file (opened read-only for
  // it) in place of the null device. One that does not open fails the
  // spawn with the system's error.
  std::optional<std::filesystem::path> stdin_file;
};

// From now on every child that ends with the host gets `name`=`value` in
// its environment: in place of the value it would inherit, and unless the
// environment it is given names `name` itself (a run's own mark); an empty
// `name` stops it. Set once at the host's start, before children
// start.
void set_host_child_mark(std::string name, std::string value);

// Descriptors are owned by the struct's holder (close them or hand them on).
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Error code "spawn_failed" with the operating system's sentence; when
// `os_error` is given it receives the errno of the failure (ENOENT for a
// missing program, EACCES for one that may not be run, ...).
Result<SpawnedChild> spawn_child(const SpawnSpec& spec, int* os_error = nullptr);

struct ExitStatus {
  bool exited = false;  // true: ended by exit(code); false: by a signal
  int code = -1;        // the exit code, or -1 when ended by a signal
  int signal = 0;
};
ExitStatus decode_wait_status(int status);

// SIGKILL (or another signal) to the child's whole process group; errors
// (the group is gone already) are ignored.
void signal_group(pid_t pgid, int sig);

// The path of this running program (/proc/self/exe, invalid bytes
// replaced), or "ax-host" when it cannot be read: the program that command
// lines handed to other programs call back.
std::string own_program_path_or_name();

// Reaps the child on the blocking pool, so a dropped child leaves no zombie.
void reap_in_background(pid_t pid);

// A pidfd for the process (close-on-exec), -1 where the kernel has none.
int open_pidfd(pid_t pid);

// waitpid for a child spawn_child started (EINTR retried): the child stops
// being awaited once it has been reaped, or once the system says it is not
// ours. Blocks unless `options` holds WNOHANG.
pid_t wait_own_child(pid_t pid, int* status, int options);

// Blocking: waits until the child has ended, or until `deadline`; past it
// the child's whole process group is killed and the child reaped. The exit
// status, nullopt when the deadline came first (or the child was not ours).
std::optional<ExitStatus> wait_child_until(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Reaps `pid` when it is a child that has ended and that no caller awaits:
// true when it was reaped. Never blocks on a running child.
bool reap_orphan(pid_t pid);

}  // namespace ax
