/*
 * Reads processes one at a time from /proc, or through the bsd_ calls on macOS, and ends whole
 * trees of them by signal. snapshot_processes gathers the entries, and collect_process_tree picks
 * a tree out of such a snapshot without touching the system. end_process_trees joins the steps:
 * snapshot, SIGTERM, wait, a second snapshot with the signalled processes as roots, SIGKILL, a
 * shorter wait. No state is kept between calls, so a recorded entry may be out of date by the time
 * it is used, and its identity is read again before a signal and at each poll.
 */
#include "procs/process_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/event_loop_thread.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "procs/bsd_process_records.hpp"

namespace ax {

namespace {

// With a grace of 120 ms the checks fall at about 0, 50, 100 and 150 ms; the last one is past the
// deadline and ends the wait, so a wait can overrun its grace by about one interval.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kAfterKill = std::chrono::milliseconds(500);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of blanks count as one separator, so "  S 1" gives "S" and "1" and no piece is ever empty.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A zombie reads as nullopt, so a child that has exited but is not yet reaped does not hold up a
// wait.
bool still_running(const ProcessEntry& e) {
  auto now = read_process_entry(e.pid);
  return now && now->start_time == e.start_time;
}

}  // namespace

// The program name stands in parentheses and may itself hold blanks and parentheses, so counting
// starts after the last ')'. From "42 (a) b) S 1 42 ..." the fields are "S", "1", "42": state,
// parent, group. The start time is field 22 of the whole line, index 19 here, hence at least 20
// fields.
std::optional<ProcessEntry> parse_process_stat(std::string_view stat_text, std::int32_t pid) {
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = split_blank(stat_text.substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  auto ppid = parse_decimal<std::int32_t>(fields[1]);
  auto pgid = parse_decimal<std::int32_t>(fields[2]);
  auto start = parse_decimal<std::uint64_t>(fields[19]);
  if (!ppid || !pgid || !start) return std::nullopt;
  char state = fields[0].front();
  if (state == 'Z' || state == 'X') return std::nullopt;
  return ProcessEntry{*start, pid, *ppid, *pgid};
}

std::optional<ProcessEntry> read_process_entry(std::int32_t pid) {
  note_blocking_call();
  // Outside a template `if constexpr` still checks both branches, so the bsd_ functions must be
  // declared on Linux too, and the /proc code must compile on macOS.
  if constexpr (kHostPlatform == HostPlatform::macos) return bsd_process_identity(system_bsd_process_calls(), pid);
  if (pid <= 0) return std::nullopt;
  auto text = read_file_limited("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_process_stat(*text, pid);
}

std::vector<ProcessEntry> snapshot_processes() {
  if constexpr (kHostPlatform == HostPlatform::macos) return bsd_list_processes(system_bsd_process_calls());
  std::vector<ProcessEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  if (ec) return out;
  // The entries are read one after another, not at one instant: a process that ends between the
  // listing and its read is left out, and a child may be listed without its parent.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto pid = parse_decimal<std::int32_t>(name);
    if (!pid) continue;
    if (auto e = read_process_entry(*pid)) out.push_back(*e);
  }
  return out;
}

void signal_processes(const std::vector<ProcessEntry>& entries, int sig) {
  if constexpr (kHostPlatform == HostPlatform::macos) return bsd_signal_processes(system_bsd_process_calls(), entries, sig);
  signal_if_same(entries, sig, read_process_entry, [](std::int32_t pid, int s) { return ::kill(pid, s); });
}

void signal_if_same(const std::vector<ProcessEntry>& entries, int sig,
                    const std::function<std::optional<ProcessEntry>(std::int32_t)>& identity,
                    const std::function<int(std::int32_t, int)>& send) {
  for (const auto& e : entries) {
    auto now = identity(e.pid);
    // A failed send, such as for a process that has just ended, does not stop the loop; the
    // remaining entries still get their signal.
    if (now && same_process(*now, e)) (void)send(e.pid, sig);
  }
}

std::optional<std::string> process_command_name(std::int32_t pid) {
  if constexpr (kHostPlatform == HostPlatform::macos) return bsd_process_command_name(system_bsd_process_calls(), pid);
  // A zombie still has a readable comm file; this read is what makes it count as gone here too.
  if (!read_process_entry(pid)) return std::nullopt;
  auto text = read_file_limited("/proc/" + std::to_string(pid) + "/comm", 4096);
  if (!text) return std::nullopt;
  std::string_view name = *text;
  if (name.ends_with('\n')) name.remove_suffix(1);
  return decode_utf8_lossy(name);
}

std::optional<std::vector<std::string>> process_arguments(std::int32_t pid) {
  if constexpr (kHostPlatform == HostPlatform::macos) return bsd_process_arguments(system_bsd_process_calls(), pid);
  if (pid <= 0) return std::nullopt;
  auto raw = read_file_limited("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!raw) return std::nullopt;
  std::vector<std::string> out;
  // The arguments end in NUL, so "ls\0-l\0" splits into "ls", "-l" and an empty piece, which is
  // dropped. A process with an empty cmdline, such as a kernel thread, gives an empty list and not
  // nullopt.
  for (std::string_view piece : split_keeping_empty(*raw, '\0')) {
    if (!piece.empty()) out.push_back(decode_utf8_lossy(piece));
  }
  return out;
}

// `entries` is taken by value so that it lives in the coroutine's frame; the lambda run on the
// pool refers to it while this coroutine is suspended.
Task<void> wait_until_gone(std::vector<ProcessEntry> entries, std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The /proc reads on the blocking pool, never on the loop.
  auto any_running = [&entries] { return std::any_of(entries.begin(), entries.end(), still_running); };
  for (;;) {
    bool any = co_await run_blocking(any_running);
    // The deadline is tested after the check, so even a grace of zero looks at the processes once.
    if (!any || std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Climbs from `pid` through live reads of each parent. With root 100, process 300 under 200 under
// 100 is found on the third read. A parent that has gone ends the climb with false.
bool is_in_process_trees(std::int32_t pid, const std::vector<ProcessEntry>& roots) {
  if (roots.empty()) return false;
  // A chain of parents is short; the bound keeps a table read while it
  // changes from going round.
  constexpr int kMostParents = 256;
  std::optional<ProcessEntry> entry = read_process_entry(pid);
  for (int step = 0; entry && entry->pid > 1 && step < kMostParents; ++step) {
    const ProcessEntry& e = *entry;
    if (std::any_of(roots.begin(), roots.end(), [&e](const ProcessEntry& r) { return same_process(r, e); }))
      return true;
    entry = read_process_entry(e.ppid);
  }
  return false;
}

// Grows the result until a pass adds nothing, by parentage and by process group in turn. Say root
// 100 leads group 100, 300 is in that group but has parent 1, and 400 in a group of its own is a
// child of 300: the first pass takes 300 by its group, the second takes 400 by its parent, the
// third adds nothing and ends the loop.
std::vector<ProcessEntry> collect_process_tree(const std::vector<ProcessEntry>& snapshot,
                                               const std::vector<ProcessEntry>& roots, std::int32_t self_pid,
                                               std::int32_t self_pgid) {
  std::unordered_map<std::int32_t, const ProcessEntry*> by_pid;
  for (const auto& e : snapshot) by_pid.emplace(e.pid, &e);
  std::unordered_map<std::int32_t, ProcessEntry> result;
  auto eligible = [&](const ProcessEntry& e) { return e.pid >= 2 && e.pid != self_pid; };

  for (const auto& r : roots) {
    auto it = by_pid.find(r.pid);
    // The snapshot's entry is stored, not the recorded one, since the parent or group may have
    // changed since the root was recorded.
    if (it != by_pid.end() && it->second->start_time == r.start_time && eligible(*it->second)) {
      result.emplace(r.pid, *it->second);
    }
  }
  // Taken from every root, also those no longer running: a group outlives its leader, and its
  // members can still be found by the group id.
  std::unordered_set<std::int32_t> root_groups;
  for (const auto& r : roots) {
    if (r.pgid == r.pid) root_groups.insert(r.pgid);
  }
  auto is_root = [&](const ProcessEntry& e) {
    return std::any_of(roots.begin(), roots.end(), [&](const ProcessEntry& r) { return same_process(r, e); });
  };

  for (bool added = true; added;) {
    added = false;
    for (const auto& e : snapshot) {
      // Neither pid 1 nor the host ever enters the result, so being adopted by one of them does
      // not make a process a descendant.
      if (eligible(e) && !result.contains(e.pid) && result.contains(e.ppid)) {
        result.emplace(e.pid, e);
        added = true;
      }
    }
    // Built anew in each pass, because processes added since may lead groups of their own.
    std::unordered_set<std::int32_t> groups = root_groups;
    for (const auto& [pid, e] : result) {
      if (e.pgid == e.pid) groups.insert(e.pgid);
    }
    for (std::int32_t g : groups) {
      if (g < 2 || g == self_pgid) continue;
      auto leader = by_pid.find(g);
      // Without a leader in the snapshot the group's members are still taken. With one, it must be
      // the very process known from the result or the roots, or strangers in a group with a reused
      // id would be signalled.
      if (leader != by_pid.end()) {
        auto in_result = result.find(g);
        bool leader_ours = (in_result != result.end() && same_process(in_result->second, *leader->second)) ||
                           is_root(*leader->second);
        if (!leader_ours) continue;  // the group id now belongs to someone else
      }
      for (const auto& e : snapshot) {
        if (e.pgid == g && eligible(e) && !result.contains(e.pid)) {
          result.emplace(e.pid, e);
          added = true;
        }
      }
    }
  }

  std::vector<ProcessEntry> out;
  out.reserve(result.size());
  for (const auto& [pid, e] : result) out.push_back(e);
  // The map has no order of its own; sorting makes the result the same for the same input.
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

Task<void> end_process_trees(std::vector<ProcessEntry> roots, std::chrono::milliseconds grace) {
  const auto self_pid = static_cast<std::int32_t>(::getpid());
  const auto self_pgid = static_cast<std::int32_t>(::getpgrp());
  // The walks of /proc and the signals (each after its process is read
  // again) run on the blocking pool.
  auto term = [&roots, self_pid, self_pgid] {
    auto snapshot = snapshot_processes();
    std::vector<ProcessEntry> targets;
    // When one root runs below another, `targets` holds the shared processes more than once;
    // collect_process_tree keys by pid and so merges them later.
    for (const auto& root : roots) {
      auto tree = collect_process_tree(snapshot, {root}, self_pid, self_pgid);
      targets.insert(targets.end(), tree.begin(), tree.end());
    }
    signal_processes(targets, SIGTERM);
    return targets;
  };
  const std::vector<ProcessEntry> targets = co_await run_blocking(term);
  if (targets.empty()) co_return;
  co_await wait_until_gone(targets, grace);
  auto kill = [&targets, self_pid, self_pgid] {
    // All the signalled processes serve as roots for a fresh snapshot. That brings in children
    // started during the grace, and members of groups whose leader obeyed SIGTERM while they did
    // not.
    auto survivors = collect_process_tree(snapshot_processes(), targets, self_pid, self_pgid);
    signal_processes(survivors, SIGKILL);
    return survivors;
  };
  std::vector<ProcessEntry> survivors = co_await run_blocking(kill);
  if (survivors.empty()) co_return;
  co_await wait_until_gone(std::move(survivors), std::chrono::duration_cast<std::chrono::milliseconds>(kAfterKill));
}

}  // namespace ax
