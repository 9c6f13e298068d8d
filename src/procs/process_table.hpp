// Live processes as the system reports them, and ending process trees.
//
// A process is identified by its id together with its start time (on
// Linux clock ticks since boot, from /proc/<pid>/stat; on macOS
// microseconds since the epoch, from the kernel's BSD information, see
// bsd_process_records.hpp), so an id that the system has
// handed to an unrelated program since is never mistaken for a recorded
// one. Every signal is sent only after the start time has been read again
// and found equal. Zombies and dead processes count as gone.
//
// Nothing here reports failure: unreadable /proc records mean "not
// running", failed signals are ignored.
//
// Thread safety: free functions without shared state; the asynchronous ones
// sleep on the calling coroutine's executor and read /proc and signal on
// the blocking pool, so several may run at once and none holds up a loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

struct ProcessEntry {
  std::uint64_t start_time = 0;  // only ever compared for equality
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
};

// The same process: same id and same start time.
inline bool same_process(const ProcessEntry& a, const ProcessEntry& b) {
  return a.pid == b.pid && a.start_time == b.start_time;
}

// Reads one /proc/<pid>/stat text; nullopt when it is malformed or the
// process is a zombie or dead.
std::optional<ProcessEntry> parse_process_stat(std::string_view stat_text, std::int32_t pid);

// The live process with this id; nullopt when pid <= 0, gone or unreadable.
std::optional<ProcessEntry> read_process_entry(std::int32_t pid);

// Every live process, in the order /proc lists them; empty when /proc cannot
// be listed.
std::vector<ProcessEntry> snapshot_processes();

// Sends `sig` to each listed process that still runs with the same start
// time.
void signal_processes(const std::vector<ProcessEntry>& entries, int sig);

// The rule under it on every system: the start is read again (`identity`)
// right before each signal (`send`), and a process gone or found with
// another start is skipped, so a reused pid is never signalled.
void signal_if_same(const std::vector<ProcessEntry>& entries, int sig,
                    const std::function<std::optional<ProcessEntry>(std::int32_t)>& identity,
                    const std::function<int(std::int32_t, int)>& send);

// The short command name (Linux: /proc/<pid>/comm without its line feed);
// nullopt as for read_process_entry.
std::optional<std::string> process_command_name(std::int32_t pid);

// The argument list, program name first (Linux: /proc/<pid>/cmdline split
// at NULs, empty pieces dropped); nullopt when it cannot be read.
std::optional<std::vector<std::string>> process_arguments(std::int32_t pid);

// Returns once none of the listed processes runs any more, or once `grace`
// has passed (checking every 50 ms).
Task<void> wait_until_gone(std::vector<ProcessEntry> entries, std::chrono::milliseconds grace);

// The roots that still run, their descendants and the members of the
// process groups they lead, never the host itself (`self_pid`), pid 1 or the
// host's own group (`self_pgid`) as a group. Sorted by pid.
std::vector<ProcessEntry> collect_process_tree(const std::vector<ProcessEntry>& snapshot,
                                               const std::vector<ProcessEntry>& roots, std::int32_t self_pid,
                                               std::int32_t self_pgid);

// Whether the live process `pid` is one of the roots (same start) or runs
// below one, its parents read up to the first process (pid 1).
bool is_in_process_trees(std::int32_t pid, const std::vector<ProcessEntry>& roots);

// Ends the trees of the roots: SIGTERM, up to `grace` for them to go,
// SIGKILL for whatever is left (and whatever it started since), then up to
// half a second more. Never fails.
Task<void> end_process_trees(std::vector<ProcessEntry> roots, std::chrono::milliseconds grace);

}  // namespace ax
