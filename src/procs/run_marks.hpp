// Telling which processes belong to which run of `claude`, also once they
// have left its tree. Every claude the host starts carries
// PELORCAST_RUN_MARK=<host pid>.<host start time>.<number> in its
// environment, and so does everything it starts that keeps its environment.
// Every other child of the host (a one-shot claude, git, ssh, the browser)
// carries the host's own mark, <host pid>.<host start time>.0, which no run
// has (common/process.hpp), so the stop and the next start's sweep find
// those as well.
// A tool's shell that puts a server into a session of its own and ends
// leaves that server orphaned; the host is a child subreaper
// (procs/child_reaper.hpp), so the orphan becomes the host's child and its
// mark says whose it is.
//
// A run's processes are then: its claude's tree while the claude lives, and
// the host's children carrying its mark, with their trees.
//
// Thread safety: free functions; the asynchronous ones sleep on the calling
// coroutine's executor and read the children's environments on the
// blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "procs/process_table.hpp"

namespace ax {

inline constexpr std::string_view kRunMarkVariable = "PELORCAST_RUN_MARK";

// "<pid>.<start time>.": the beginning of every mark the host `host` hands
// out.
std::string run_mark_prefix(std::int32_t host_pid, std::uint64_t host_start);
// This host's prefix (its own entry read once).
const std::string& this_host_run_mark_prefix();
// A mark no other run of this host has had.
std::string new_run_mark();
// The mark of this host's children outside its runs: its prefix and "0".
std::string this_host_own_mark();

// Whether the mark is a run's (of this host or another host on this
// computer): its last part a number other than 0.
bool is_run_mark(std::string_view mark);

// The mark in a /proc/<pid>/environ text (NUL-separated), nullopt without
// one.
std::optional<std::string> run_mark_in_environ(std::string_view environ);
// The mark of a live process, nullopt without one or when unreadable.
std::optional<std::string> run_mark_of(std::int32_t pid);

// The live children of this process whose mark `matches` accepts.
std::vector<ProcessEntry> marked_children(const std::function<bool(std::string_view)>& matches);

// Ends a run's processes: the root's tree (when given) and the host's
// children carrying `mark`, with their trees (SIGTERM, `grace`, SIGKILL);
// then again for orphans that appeared meanwhile, a few rounds at most.
Task<void> end_run_processes(std::optional<ProcessEntry> root, std::string mark, std::chrono::milliseconds grace);

// At the host's stop: the host's children carrying any mark of this host,
// with their trees.
Task<void> end_marked_children_of_this_host(std::chrono::milliseconds grace);

}  // namespace ax
