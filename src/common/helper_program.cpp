/*
 * Chooses the program that runs the helper commands, looking beside this one first.
 */
#include "common/helper_program.hpp"

#include <filesystem>

#include <unistd.h>

#include "common/process.hpp"
#include "common/text.hpp"

namespace ax {

std::string helper_program_path() {
  std::string own = own_program_path_or_name();
  const auto helper = std::filesystem::path(own).parent_path() / kHelperProgramName;
  // A bare program name has no parent folder, and without the first test the helper would be
  // looked for in the current folder.
  if (!helper.parent_path().empty() && ::access(helper.c_str(), X_OK) == 0) return decode_utf8_lossy(helper.native());
  return own;
}

}  // namespace ax
