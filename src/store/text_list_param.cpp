/*
 * Turns an optional query value into a list of strings; one element of another type discards the
 * whole list, so ["a",1] gives none while [] gives an empty list.
 */
#include "store/text_list_param.hpp"

#include "common/json.hpp"

namespace ax {

std::optional<std::vector<std::string>> parse_text_list_param(const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  auto parsed = parse_strict(*value, {.root = JsonRoot::array});
  if (!parsed) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *parsed) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace ax
