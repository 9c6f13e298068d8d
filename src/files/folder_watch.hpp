// Watching a session folder for the screens' long polls: one watcher per
// work dir in a registry for the whole host, non-recursive inotify watches
// on the folders a screen shows and on the repository's git folder, each
// burst of changes (250 ms from its first event) folded into one step of
// a change counter, and watchers no screen asked about for 60 seconds
// dropped.
//
// Threads: each watcher has an inotify reader thread and a change thread;
// waiting screens wait on the counter without holding a thread.
//
// Thread safety: every call may come from any thread. Lock order: the
// registry lock, then a counter's lock; the registry lock is never held
// while a screen waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/async_signal.hpp"

namespace ax::files {

namespace fs = std::filesystem;

struct ChangeCount {
  std::int64_t value = 0;
  bool closed = false;  // the watcher is gone: waiters answer at once
};
using ChangeCounter = Watch<ChangeCount>;

inline constexpr std::size_t kMaxWatchedDirs = 200;
inline constexpr std::chrono::milliseconds kBurstWindow{250};
inline constexpr std::chrono::seconds kWatcherIdle{60};
inline constexpr std::chrono::seconds kSweepEvery{30};

// Creates or refreshes the work dir's watcher, makes its watches follow
// `dirs` (relative folders; "" is the work dir; refused, missing and
// non-folder items skipped; the first 200 only) and returns its counter.
// Blocks (git, inotify): run it on the blocking pool.
std::shared_ptr<ChangeCounter> watch_folders(const fs::path& work_dir, const std::vector<std::string>& dirs);

// The counter's value of the work dir's watcher, or 0 when there is none.
std::int64_t current_change_counter(const fs::path& work_dir);

// Drops watchers whose last request lies kWatcherIdle or more before `now`
// (except `keep`). The sweeper task calls it every kSweepEvery.
void sweep_idle_watchers(std::chrono::steady_clock::time_point now, const fs::path* keep = nullptr);

// The folders the work dir's watcher watches now (tests).
std::vector<fs::path> watched_folders(const fs::path& work_dir);
// Whether an inotify event with this final name moves the counter.
bool counts_as_change(std::uint32_t mask, std::string_view name);

// Starts the host's one sweeper task on the executor (once per run).
void start_watch_sweeper(boost::asio::any_io_executor ex);

}  // namespace ax::files
