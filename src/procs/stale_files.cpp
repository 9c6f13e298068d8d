/*
 * Clears leftovers out of the data folder at start-up and words the result for the person. The
 * task form takes the time and hands the blocking form to the blocking pool, which sweeps
 * temporary files first and run MCP files second. An MCP file has to pass a chain of checks before
 * it is deleted: its name, the command lines of live processes and, while another host runs, its
 * age. The runs folder tells whether there is such a host.
 */
#include "procs/stale_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/regex.hpp"
#include "procs/leftover_sweep.hpp"
#include "procs/process_table.hpp"
#include "procs/runs_record.hpp"

namespace ax {

namespace {

namespace fs = std::filesystem;

bool is_run_mcp_file_name(std::string_view name) {
  static const RE2 re(R"(^[0-9a-f]{16}\.json$)");
  return regex_search(re, name);
}

// The command lines of every live process but this one.
std::vector<std::string> live_command_lines() {
  std::vector<std::string> out;
  const auto self = static_cast<std::int32_t>(::getpid());
  for (const auto& e : snapshot_processes()) {
    if (e.pid == self) continue;
    if (auto words = process_arguments(e.pid)) out.push_back(join_arguments(*words));
  }
  return out;
}

// Whether a host other than this process runs on the data folder.
bool other_host_runs(const fs::path& data_dir) {
  const auto self = static_cast<std::int32_t>(::getpid());
  auto runs = read_runs_folder(data_dir);
  if (!runs) return false;
  for (const FoundRunsFile& found : runs->files) {
    // A file unreadable as a whole names no host, so it cannot prove that one runs.
    if (!found.file || found.file->host.pid == self) continue;
    auto live = read_process_entry(found.file->host.pid);
    // A pid can be reused, so the start time must match too: a record of pid 500 started at 10
    // does not count once pid 500 is a process started at 90.
    if (live && live->start_time == found.file->host.start) return true;
  }
  return false;
}

std::size_t remove_unused_mcp_files(const fs::path& data_dir) {
  const fs::path folder_path = data_dir / "mcp";
  auto folder = open_swept_folder(folder_path);
  if (!folder) return 0;
  // The command lines name the folder as the host named it, or as the data
  // folder's real place when the data folder itself is reached by a link.
  std::vector<fs::path> folders{folder_path};
  std::error_code ec;
  if (auto canonical = fs::canonical(folder_path, ec); !ec && canonical != folder_path) folders.push_back(canonical);
  // Taken once, before the folder is listed: a file written after this point may be missing from
  // the lines, and the age check below covers it while another host runs.
  const auto lines = live_command_lines();
  const bool keep_young = other_host_runs(data_dir);
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (const EntryBelow& entry : entries_below(*folder)) {
    if (entry.type != fs::file_type::regular || !is_run_mcp_file_name(entry.name)) continue;
    const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::any_of(folders.begin(), folders.end(),
                         [&](const fs::path& f) { return line.find((f / entry.name).string()) != std::string::npos; });
    });
    if (named) continue;
    // With another host running, a file 20 seconds old stays and one of exactly 60 seconds goes.
    // One modified after `now` was taken has a negative age and stays.
    if (keep_young && now - entry.modified < kMcpFileYouth) continue;
    if (remove_entry_below(*folder, entry.name)) ++removed;
  }
  return removed;
}

}  // namespace

StaleFilesSwept sweep_stale_files_now(const fs::path& data_dir, fs::file_time_type began) {
  StaleFilesSwept out;
  out.temp_files = remove_dead_writers_temp_files(data_dir, kTempSweepDepth, began);
  out.mcp_files = remove_unused_mcp_files(data_dir);
  return out;
}

Task<StaleFilesSwept> sweep_stale_files(fs::path data_dir) {
  // Taken before the job is queued, so a wait for a free pool thread does not move the moment.
  auto began = fs::file_time_type::clock::now();
  auto job = [data_dir, began] { return sweep_stale_files_now(data_dir, began); };
  co_return co_await run_blocking(std::move(job));
}

std::string stale_files_message(const StaleFilesSwept& swept) {
  auto part = [](std::size_t n, std::string_view what) {
    return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
  };
  std::string parts;
  if (swept.temp_files > 0) parts = part(swept.temp_files, "temporary file");
  if (swept.mcp_files > 0) {
    if (!parts.empty()) parts += " and ";
    parts += part(swept.mcp_files, "run MCP file");
  }
  if (parts.empty()) return {};
  return "removed " + parts + " left by an earlier start";
}

}  // namespace ax
