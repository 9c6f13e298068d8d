#include "common/arguments.hpp"

#include "common/text.hpp"

namespace ax {

std::expected<std::vector<std::string>, int> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) return std::unexpected(i);
    args.emplace_back(argv[i]);
  }
  return args;
}

}  // namespace ax
