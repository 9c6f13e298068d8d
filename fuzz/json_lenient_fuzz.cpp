// The lenient JSON reader; what it accepts, written compactly, reads back
// equal. Text it accepts holds no lone surrogate escape (up to a NUL byte,
// where it stops reading), and text whose lone surrogates were replaced
// holds none after. Skimming an object it accepts finds the members asked
// for whose values are scalars, with the values the reader gives them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "common/json.hpp"
#include "common/json_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = ax::parse_lenient(input);
  if (!value) {
    if (auto mended = ax::lone_surrogates_replaced(input); mended && ax::lone_surrogates_replaced(*mended)) std::abort();
    return 0;
  }
  // The reader ends the text at a NUL byte, as its end; what it read is
  // the text before one.
  const std::string_view read = input.substr(0, input.find('\0'));
  if (ax::lone_surrogates_replaced(read)) std::abort();
  if (value->is_object()) {
    auto skimmed = ax::skim_json_members(read, {"t", "id", "cid"});
    if (!skimmed) std::abort();
    for (const char* key : {"t", "id", "cid"}) {
      const auto it = value->find(key);
      const bool scalar = it != value->end() && it->is_primitive();
      if (scalar != skimmed->contains(key) || (scalar && (*skimmed)[key] != *it)) std::abort();
    }
  }
  const std::string text = ax::dump_compact(*value);
  auto again = ax::parse_lenient(text);
  if (!again || ax::dump_compact(*again) != text) std::abort();
  (void)ax::json_field_to_text(*value, "t");
  return 0;
}
