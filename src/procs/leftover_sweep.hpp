// Ending the `claude` processes that dead earlier starts of the host left
// running: those named by runs files whose host is gone, every process
// carrying a run mark of such a host (the tools its runs left behind), and
// any process whose command line points its MCP settings into this data
// folder and whose parent is not a running host. Their runs files are deleted; a runs
// file whose host still runs (another host on the same data folder) is left
// alone with its processes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

// Ends the leftovers (grace 2 s, then KILL) and deletes their runs files.
// Gives the number of distinct process groups ended.
Task<std::size_t> sweep_leftover_processes(std::filesystem::path data_dir);

// The person's line for a count ("ended 1 Claude Code process left by the
// previous start"); empty for 0.
std::string sweep_message(std::size_t groups);

// An argument list as one text: the words that are not empty, joined with
// single spaces.
std::string join_arguments(const std::vector<std::string>& words);

}  // namespace ax
