// What writers and runs that died by kill -9 left in the data folder, and
// its removal at start-up: the temporary files of atomic writes whose writer
// is gone, and the run MCP files `mcp/<16 hex>.json` (each holds a run
// token) that no live process uses any more.
//
// An MCP file is in use while a live process's command line names it. When
// another host runs on the same data folder (a runs file whose host still
// runs), files it wrote in the last minute are kept as well: it may be about
// to start the `claude` that reads one.
//
// Thread safety: free functions without shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/blocking.hpp"

namespace ax {

struct StaleFilesSwept {
  std::size_t temp_files = 0;
  std::size_t mcp_files = 0;
};

// How deep below the data folder temporary files are looked for: the
// attachments of an owner lie at attachments/<owner>/<file>.
inline constexpr int kTempSweepDepth = 2;
// An MCP file this young is kept while another host runs on the folder.
inline constexpr auto kMcpFileYouth = std::chrono::seconds(60);

// Blocking; `began` is the moment the sweep began (this process's own
// temporary files from before it are stale too).
StaleFilesSwept sweep_stale_files_now(const std::filesystem::path& data_dir,
                                      std::filesystem::file_time_type began);
// The same on the blocking pool.
Task<StaleFilesSwept> sweep_stale_files(std::filesystem::path data_dir);

// The person's line ("removed 3 temporary files and 1 run MCP file left by an
// earlier start"); empty when nothing was removed.
std::string stale_files_message(const StaleFilesSwept& swept);

}  // namespace ax
