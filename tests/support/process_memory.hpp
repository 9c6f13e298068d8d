// A process's memory, threads, descriptors and CPU time as /proc tells
// them, for tests that bound what a built program holds or wait for it to
// wait, and for benches that say which process or thread was busy.
// Header-only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ax::test {

// The number on the line `field` of the process's status ("VmRSS" and the
// other sizes in KiB, "Threads" a count); 0 when the line cannot be read.
inline std::size_t process_status_number(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1)));
  }
  return 0;
}

// In MiB: `field` is "VmRSS" (resident now), "RssAnon" (of that, what is
// not a file's), "VmHWM" (its peak) or
// "VmData" (private data, counted once reserved whether or not it was
// written, threads' stacks too); 0 when the line cannot be read.
inline std::size_t memory_mib(pid_t pid, std::string_view field) { return process_status_number(pid, field) / 1024; }

// The descriptors the process holds open; 0 when they cannot be listed.
inline std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The stack a thread of the process is given, in MiB: its stack limit, or
// 8 when it has none.
inline std::size_t thread_stack_mib(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max stack size")) continue;
    std::istringstream words(line.substr(14));
    std::string soft;
    words >> soft;
    if (soft.empty() || soft == "unlimited") break;
    return static_cast<std::size_t>(std::stoull(soft)) >> 20;
  }
  return 8;
}

// Whether a thread of the process is in a timed sleep (its system call is
// nanosleep or clock_nanosleep, as /proc tells it), as SQLite's wait for a
// database another connection holds is.
inline bool process_has_sleeping_thread(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream call(task.path() / "syscall");
    long number = -1;
#if defined(__aarch64__)
    if (call >> number && (number == 101 || number == 115)) return true;
#else
    if (call >> number && (number == 35 || number == 230)) return true;
#endif
  }
  return false;
}

// The CPU time (user and system) of a /proc stat file (a process's, or
// one of its threads' under task/), in seconds; 0 when it cannot be read.
inline double stat_cpu_seconds(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long user = 0, system = 0;
  // After the name: the state, then fields 4 to 13, then utime and stime.
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2)
    return 0;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time the process (all its threads, those ended too) has taken.
inline double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU time each live thread of the process has taken, by thread id.
inline std::unordered_map<pid_t, double> thread_cpu_seconds(pid_t pid) {
  std::unordered_map<pid_t, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string name = task.path().filename().string();
    out[static_cast<pid_t>(std::stol(name))] = stat_cpu_seconds(task.path() / "stat");
  }
  return out;
}

}  // namespace ax::test
