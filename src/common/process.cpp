/*
 * Starts children with posix_spawn and keeps account of who reaps them. spawn_child prepares
 * pipes, file actions, attributes and environment, then enters the new pid in a shared set;
 * wait_own_child takes it out again, and wait_child_until and reap_in_background both go through
 * it. reap_orphan consults the same set and leaves listed children alone. The mark stored by
 * set_host_child_mark is read at each spawn, so it reaches only children started later.
 */
#include "common/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/text.hpp"

extern char** environ;

namespace ax {

namespace {

struct Pipe {
  int read = -1, write = -1;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The children spawn_child started and nobody has reaped yet. Spawns hold
// the gate shared while they start a child and enter it; reap_orphan holds
// it exclusively, so a child that ends before its pid is entered is never
// taken for an orphan.
struct AwaitedChildren {
  std::shared_mutex gate;
  std::mutex mu;
  std::unordered_set<pid_t> pids;
};

AwaitedChildren& awaited() {
  static auto* children = new AwaitedChildren();  // never destroyed: used until exit
  return *children;
}

void forget_awaited(pid_t pid) {
  auto& a = awaited();
  std::lock_guard lock(a.mu);
  a.pids.erase(pid);
}

struct HostChildMark {
  std::mutex mu;
  std::string name, value;
};

HostChildMark& host_child_mark() {
  static auto* mark = new HostChildMark();  // never destroyed: read by spawns until exit
  return *mark;
}

// The child's environment as "NAME=value" texts: exactly the one the child is given, or
// this process's, with the host's mark put in when the child ends with the
// host; nullopt when it is this process's environment unchanged.
std::optional<std::vector<std::string>> child_environment(const SpawnSpec& spec) {
  std::string mark_name, mark_value;
  if (spec.ends_with_host) {
    auto& mark = host_child_mark();
    std::lock_guard lock(mark.mu);
    mark_name = mark.name;
    mark_value = mark.value;
  }
  if (!spec.environment && mark_name.empty()) return std::nullopt;
  std::vector<std::string> out;
  // The "=" is part of the match: with a mark named M, an inherited "M=old" is left out while
  // "MX=1" stays, and the new value is then added once at the end.
  const std::string prefix = mark_name + "=";
  if (spec.environment) {
    for (const auto& [k, v] : *spec.environment) out.push_back(k + "=" + v);
    // A run's own mark (which begins as the host's) is kept.
    if (mark_name.empty() || spec.environment->contains(mark_name)) return out;
  } else {
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with(prefix)) out.emplace_back(*e);
  }
  out.push_back(prefix + mark_value);
  return out;
}

// Whole milliseconds, rounded down, so 0.9 ms left already counts as 0, the deadline reached. The
// cap of 1,000,000 keeps the result within int, also when wait_child_until multiplies it by 1000;
// a longer wait goes round its loop again.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
}

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnSpec& spec, int* os_error) {
  Pipe in, out, err;
  // Works from any point of failure: ends not opened yet are still -1 and are skipped.
  auto cleanup = [&] {
    close_fd(in.read), close_fd(in.write), close_fd(out.read), close_fd(out.write), close_fd(err.read),
        close_fd(err.write);
  };
  auto os_fail = [&](int e) {
    cleanup();
    if (os_error != nullptr) *os_error = e;
    return fail("spawn_failed", fmt::format("{}: {}", spec.program, std::strerror(e)));
  };
  if ((spec.pipe_stdin && !make_pipe(in)) || (spec.pipe_stdout && !make_pipe(out)) ||
      (spec.pipe_stderr && !make_pipe(err)))
    return os_fail(errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto child_fd = [&](int target, bool piped, int pipe_end, int flags) {
    if (piped)
      posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  // File actions run in the child in the order they are added. This open comes before the folder
  // change, so a relative stdin_file is found from the host's folder. Closing everything above 2
  // has to come last, because the duplications before it still need the pipe ends.
  if (!spec.pipe_stdin && spec.stdin_file)
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, spec.stdin_file->c_str(), O_RDONLY, 0);
  else
    child_fd(STDIN_FILENO, spec.pipe_stdin, in.read, O_RDONLY);
  child_fd(STDOUT_FILENO, spec.pipe_stdout, out.write, O_WRONLY);
  child_fd(STDERR_FILENO, spec.pipe_stderr, err.write, O_WRONLY);
  if (spec.folder) posix_spawn_file_actions_addchdir_np(&fa, spec.folder->c_str());
  // Whatever the host holds open (its listener, connections, stores) stays
  // out of the child, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, which is what lets wait_child_until
  // pass a pid to signal_group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // envp and argv hold bare pointers into env_store, prog and args, so these have to stay
  // unchanged until posix_spawnp returns.
  std::optional<std::vector<std::string>> env_store = child_environment(spec);
  std::vector<char*> envp;
  if (env_store) {
    for (auto& e : *env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<char*> argv;
  std::string prog = spec.program;
  argv.push_back(prog.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    auto& a = awaited();
    std::shared_lock spawning(a.gate);
    rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), env_store ? envp.data() : environ);
    if (rc == 0) {
      std::lock_guard lock(a.mu);
      a.pids.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_fail(rc);

  // The host drops its copies of the child's ends: while it held the write ends, reading the
  // child's output would never reach end of file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  SpawnedChild child;
  child.pid = pid;
  child.stdin_fd = in.write;
  child.stdout_fd = out.read;
  child.stderr_fd = err.read;
  return child;
}

void set_host_child_mark(std::string name, std::string value) {
  auto& mark = host_child_mark();
  std::lock_guard lock(mark.mu);
  mark.name = std::move(name);
  mark.value = std::move(value);
}

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{false, -1, WTERMSIG(status)};
  return ExitStatus{};
}

void signal_group(pid_t pgid, int sig) {
  // A negative pid addresses a group. Zero would mean the caller's own group, and -1, the pid of a
  // SpawnedChild never filled in, would turn into process 1.
  if (pgid > 0) ::kill(-pgid, sig);
}

std::string own_program_path_or_name() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return "ax-host";
  return decode_utf8_lossy(path.native());
}

void reap_in_background(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  // A child that has already ended is reaped here; a pool thread is taken up only when the answer
  // is 0, still running. The exit status is dropped either way.
  if (wait_own_child(pid, &status, WNOHANG) != 0) return;
  BlockingPool::shared().post([pid] {
    int st = 0;
    wait_own_child(pid, &st, 0);
  });
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // pidfds are close-on-exec from the start.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

pid_t wait_own_child(pid_t pid, int* status, int options) {
  pid_t r;
  while ((r = ::waitpid(pid, status, options)) < 0 && errno == EINTR) {
  }
  if (r == pid || (r < 0 && errno == ECHILD)) forget_awaited(pid);
  return r;
}

std::optional<ExitStatus> wait_child_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  int pidfd = open_pidfd(pid);
  for (int pause_us = 100;;) {
    pid_t r = wait_own_child(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return decode_wait_status(status);
    }
    if (r < 0) break;  // not our child
    int left = remaining_ms(deadline);
    if (left == 0) {
      // Still unreaped, so its group id cannot have been handed on.
      signal_group(pid, SIGKILL);
      wait_own_child(pid, &status, 0);
      break;
    }
    // A pidfd turns readable when the process ends, which wakes the poll; its result is not looked
    // at, since the next round asks waitpid again. Without a pidfd, the sleeps double from 100
    // microseconds up to 20 ms and are cut to the time left.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(pause_us, left * 1000)));
      pause_us = std::min(pause_us * 2, 20'000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

bool reap_orphan(pid_t pid) {
  if (pid <= 0) return false;
  auto& a = awaited();
  // Held until waitpid has answered, so no spawn can start and enter a child between the lookup
  // and the reaping. WNOHANG keeps that hold short.
  std::unique_lock gate(a.gate);
  {
    std::lock_guard lock(a.mu);
    if (a.pids.contains(pid)) return false;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r == pid;
}

}  // namespace ax
