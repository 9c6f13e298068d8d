/*
 * Gathers leftover processes into one list and ends them together. A single snapshot of the
 * process table serves all steps: runs files of hosts that are gone point to processes or groups,
 * then the whole table is searched for those hosts' run marks and for command lines naming this
 * data folder's MCP path. Runs files are deleted only after the ending has been awaited, so a
 * sweep cut short before that leaves them for the next start.
 */
#include "procs/leftover_sweep.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "procs/process_table.hpp"
#include "procs/run_marks.hpp"
#include "procs/runs_record.hpp"

namespace ax {

namespace {

namespace fs = std::filesystem;

constexpr auto kSweepGrace = std::chrono::seconds(2);

}  // namespace

std::string join_arguments(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // An empty word would leave two spaces in a row, while the sweep searches for "--mcp-config"
    // and its path with exactly one between them.
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string sweep_message(std::size_t groups) {
  if (groups == 0) return {};
  return fmt::format("ended {} Claude Code process{} left by the previous start", groups, groups == 1 ? "" : "es");
}

Task<std::size_t> sweep_leftover_processes(fs::path data_dir) {
  auto snapshot = snapshot_processes();
  std::unordered_map<std::int32_t, ProcessEntry> by_pid;
  for (const auto& e : snapshot) by_pid.emplace(e.pid, e);

  std::vector<ProcessEntry> to_end;
  std::unordered_set<std::int32_t> on_list;
  auto put = [&](const ProcessEntry& e) {
    // The steps can find the same process more than once; only its first sighting by pid is
    // listed.
    if (on_list.insert(e.pid).second) to_end.push_back(e);
  };
  std::vector<std::string> to_delete;   // names in the runs folder
  std::vector<std::string> dead_hosts;  // their run mark prefixes

  std::optional<FoundRunsFolder> runs = read_runs_folder(data_dir);
  for (const FoundRunsFile& found : runs ? runs->files : std::vector<FoundRunsFile>{}) {
    if (!found.file) {
      to_delete.push_back(found.name);
      continue;
    }
    const RunsFile& file = *found.file;
    // The pid alone proves nothing, since another process may have it by now; the start time must
    // match too.
    if (auto host = by_pid.find(file.host.pid); host != by_pid.end() && host->second.start_time == file.host.start) {
      continue;  // that host still runs
    }
    dead_hosts.push_back(run_mark_prefix(file.host.pid, file.host.start));
    for (const auto& rec : file.runs) {
      // A live pid with another start has been reused, so neither it nor its group is touched. If
      // the pid is gone, its group may live on: for pid and group 500, a process 512 in group 500
      // is listed. A live process whose own pid is the group id blocks this, as it may lead an
      // unrelated group.
      if (auto live = by_pid.find(rec.pid); live != by_pid.end()) {
        if (live->second.start_time == rec.start) put(live->second);
      } else if (rec.pgid > 1 && !by_pid.contains(rec.pgid)) {
        for (const auto& e : snapshot) {
          if (e.pgid == rec.pgid) put(e);
        }
      }
    }
    to_delete.push_back(found.name);
  }

  std::error_code ec;
  std::vector<std::string> needles;
  // The closing slash keeps a sibling such as "mcp-old" from matching. The canonical spelling is
  // added below because a command line may hold either form when the folder is reached through a
  // symlink.
  needles.push_back("--mcp-config " + (data_dir / "mcp").string() + "/");
  if (auto canonical = fs::canonical(data_dir, ec); !ec) {
    std::string other = "--mcp-config " + (canonical / "mcp").string() + "/";
    if (other != needles.front()) needles.push_back(other);
  }
  const auto self = static_cast<std::int32_t>(::getpid());
  auto of_dead_host = [&](std::int32_t pid) {
    if (dead_hosts.empty()) return false;
    auto mark = run_mark_of(pid);
    return mark && std::any_of(dead_hosts.begin(), dead_hosts.end(),
                               [&](const std::string& prefix) { return mark->starts_with(prefix); });
  };
  for (const auto& e : snapshot) {
    if (e.pid == self || on_list.contains(e.pid)) continue;
    // Tested before the command line, because a tool need not mention the MCP path at all.
    if (of_dead_host(e.pid)) {  // a tool a dead host's run left, wherever it went
      put(e);
      continue;
    }
    auto words = process_arguments(e.pid);
    if (!words) continue;
    std::string line = join_arguments(*words);
    if (std::none_of(needles.begin(), needles.end(), [&](const std::string& n) { return line.find(n) != std::string::npos; }))
      continue;
    // A process a running host started is that host's own.
    if (e.ppid > 1 && process_command_name(e.ppid).value_or("").starts_with("ax-host")) continue;
    put(e);
  }

  if (!to_end.empty()) co_await end_process_trees(to_end, kSweepGrace);
  // `to_delete` has names only if `runs` was read, so the dereference is reached only with a
  // value.
  for (const std::string& name : to_delete) (void)remove_entry_below(runs->folder, name);
  std::unordered_set<std::int32_t> groups;
  // Counts groups, not processes: entries in groups 500, 500 and 612 give 2.
  for (const auto& e : to_end) groups.insert(e.pgid);
  co_return groups.size();
}

}  // namespace ax
