/*
 * Builds tool-call results and filters or extends lists of texts, keeping their order and holding
 * no state but one compiled pattern.
 */
#include "tools/tool_result.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "common/text.hpp"

namespace ax {

Json tool_text_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json out = Json::object();
  out["content"] = Json::array({std::move(item)});
  if (is_error) out["isError"] = true;
  return out;
}

std::vector<std::string> secret_values_to_mask(const std::vector<TypedSecret>& typed) {
  std::vector<std::string> out;
  for (const TypedSecret& s : typed) {
    std::size_t chars = 0;
    // Counts characters, not bytes, and stops at three: "éa" is three bytes but two characters, so
    // it is left out.
    for (std::size_t pos = 0; pos < s.value.size() && chars < 3; ++chars) next_scalar(s.value, pos);
    if (chars >= 3) out.push_back(s.value);
  }
  return out;
}

std::optional<std::string> first_non_ref_text(const std::vector<std::string>& texts) {
  // "e7" and "f2e15" match; "e" and "f2" do not, for want of digits after an "e".
  static const RE2 ref(R"(^(f\d+)?e\d+$)");
  for (const std::string& t : texts) {
    if (!RE2::FullMatch(t, ref)) return t;
  }
  return std::nullopt;
}

std::vector<std::string> push_unique_text(std::vector<std::string> list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
  return list;
}

}  // namespace ax
