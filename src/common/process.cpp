#include "common/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <spawn.h>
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

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnSpec& spec, int* os_error) {
  Pipe in, out, err;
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
  child_fd(STDIN_FILENO, spec.pipe_stdin, in.read, O_RDONLY);
  child_fd(STDOUT_FILENO, spec.pipe_stdout, out.write, O_WRONLY);
  child_fd(STDERR_FILENO, spec.pipe_stderr, err.write, O_WRONLY);
  if (spec.folder) posix_spawn_file_actions_addchdir_np(&fa, spec.folder->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (spec.environment) {
    for (const auto& [k, v] : *spec.environment) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<char*> argv;
  std::string prog = spec.program;
  argv.push_back(prog.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), spec.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_fail(rc);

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

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{false, -1, WTERMSIG(status)};
  return ExitStatus{};
}

void signal_group(pid_t pgid, int sig) {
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
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  BlockingPool::shared().post([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace ax
