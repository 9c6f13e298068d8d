// The lenient JSON reader; what it accepts, written compactly, reads back
// equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = ax::parse_lenient(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const std::string text = ax::dump_compact(*value);
  auto again = ax::parse_lenient(text);
  if (!again || ax::dump_compact(*again) != text) std::abort();
  (void)ax::json_field_to_text(*value, "t");
  return 0;
}
