#include "procs/child_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/process.hpp"

namespace ax {

namespace {

int g_wake_write = -1;

void on_child_signal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(g_wake_write, &byte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

// The parent id of a /proc/<pid>/stat text (zombies included), -1 when it
// cannot be read.
pid_t parent_of(std::string_view stat_text) {
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos || close + 2 > stat_text.size()) return -1;
  std::string_view rest = stat_text.substr(close + 2);  // "S 1234 ..."
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return -1;
  rest.remove_prefix(space + 1);
  auto ppid = parse_decimal<std::int32_t>(rest.substr(0, rest.find(' ')));
  return ppid ? *ppid : -1;
}

// Children found by each process's parent id, where the kernel keeps no
// per-thread list of children.
std::vector<pid_t> children_by_parent_id() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = parse_decimal<std::int32_t>(it->path().filename().string());
    if (!pid) continue;
    auto text = read_file_limited("/proc/" + std::to_string(*pid) + "/stat", 64 * 1024);
    if (text && parent_of(*text) == self) out.push_back(*pid);
  }
  return out;
}

// Reaps every ended child that nobody awaits. waitid with WNOWAIT names an
// ended child without reaping it; when that one is awaited by its owner,
// the others behind it are found through the list of children.
void reap_pass() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (reap_orphan(info.si_pid)) continue;
    for (pid_t pid : child_pids_of_this_process()) (void)reap_orphan(pid);
    return;
  }
}

void reaper_thread(int wake_read) {
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(wake_read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    reap_pass();
  }
}

}  // namespace

bool start_child_reaper() {
  bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  int fds[2];
  if (g_wake_write >= 0 || ::pipe2(fds, O_CLOEXEC) != 0) return subreaper;
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_wake_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_child_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  std::thread(reaper_thread, fds[0]).detach();
  // Children that ended before the handler was in place.
  on_child_signal(SIGCHLD);
  return subreaper;
}

std::vector<pid_t> child_pids_of_this_process() {
  std::vector<pid_t> out;
  std::error_code ec;
  bool listed = false;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    auto text = read_file_limited(it->path() / "children", 1 << 20);
    if (!text) continue;
    listed = true;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      if (auto pid = parse_decimal<std::int32_t>(rest.substr(0, space))) out.push_back(*pid);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return listed ? out : children_by_parent_id();
}

}  // namespace ax
