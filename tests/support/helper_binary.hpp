// The helper program built beside the host the tests run: the program the
// host's runs name for their helper commands (common/helper_program.hpp).
#pragma once

#include <filesystem>

#include "common/helper_program.hpp"
#include "support/test_support.hpp"

namespace ax::test {

inline std::filesystem::path helper_binary() { return host_binary().parent_path() / kHelperProgramName; }

}  // namespace ax::test
