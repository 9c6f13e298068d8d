// The asynchronous main of ax-host: picks the sub-command from the first
// argument and returns the process's exit status (0 success or orderly
// stop, 1 the work failed, 2 bad usage or setting).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

Task<int> run_command_line(std::vector<std::string> args);

// The six lines `help` prints.
std::string_view help_text();

}  // namespace ax
