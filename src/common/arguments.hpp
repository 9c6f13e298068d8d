// A program's command-line arguments as texts: every program here takes
// them only as valid UTF-8.
//
// Thread safety: a free function without state.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace ax {

// argv[0] to argv[argc - 1]; the index of the first that is not valid UTF-8
// otherwise.
std::expected<std::vector<std::string>, int> utf8_arguments(int argc, char** argv);

}  // namespace ax
