// Reading a query value that carries a JSON array of texts (the folders of
// the file-watch route's `dirs`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

// None for no value; else the texts of exactly one JSON array of strings
// (white space around and between tokens allowed), in order, repeats and
// empty texts included. Anything else gives none, silently.
std::optional<std::vector<std::string>> parse_text_list_param(const std::optional<std::string_view>& value);

}  // namespace ax
