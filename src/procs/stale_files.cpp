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
  std::error_code ec;
  for (fs::directory_iterator it(runs_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    auto text = read_file_limited(it->path(), 16 << 20);
    auto file = text ? parse_runs_file(*text) : std::nullopt;
    if (!file || file->host.pid == self) continue;
    auto live = read_process_entry(file->host.pid);
    if (live && live->start_time == file->host.start) return true;
  }
  return false;
}

std::size_t remove_unused_mcp_files(const fs::path& data_dir) {
  const fs::path folder = data_dir / "mcp";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  std::vector<fs::path> folders{folder};
  if (auto canonical = fs::canonical(folder, ec); !ec && canonical != folder) folders.push_back(canonical);
  const auto lines = live_command_lines();
  const bool keep_young = other_host_runs(data_dir);
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_run_mcp_file_name(name)) continue;
    const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::any_of(folders.begin(), folders.end(),
                         [&](const fs::path& f) { return line.find((f / name).string()) != std::string::npos; });
    });
    if (named) continue;
    std::error_code time_ec;
    auto changed = fs::last_write_time(it->path(), time_ec);
    if (keep_young && (time_ec || now - changed < kMcpFileYouth)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) ++removed;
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
