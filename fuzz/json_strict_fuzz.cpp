// The strict JSON reader under each root rule and a small depth limit; what
// it accepts, written compactly, reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ax::JsonRoot roots[] = {ax::JsonRoot::any, ax::JsonRoot::object, ax::JsonRoot::array,
                                ax::JsonRoot::object_or_array};
  ax::StrictJsonOptions options;
  options.root = roots[data[0] & 3];
  options.max_depth = (data[0] & 4) ? 8 : 256;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto value = ax::parse_strict(text, options);
  if (!value) return 0;
  auto again = ax::parse_strict(ax::dump_compact(*value), options);
  if (!again || *again != *value) std::abort();
  return 0;
}
