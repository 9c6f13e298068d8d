// The result form of an MCP `tools/call` that the host's own tools and the
// session browser give, and the small text helpers the browser's tool
// runner words its answers with.
//
// Thread safety: pure functions; the ref pattern is compiled once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace ax {

// {"content":[{"type":"text","text":T}]} with "isError": true added only
// for a failure.
Json tool_text_result(std::string text, bool is_error);
inline Json tool_success(std::string text) { return tool_text_result(std::move(text), false); }
// The failure result: the text with "isError": true.
inline Json tool_error_result(std::string text) { return tool_text_result(std::move(text), true); }

// A typed secret: its name and its value.
struct TypedSecret {
  std::string name;
  std::string value;
};
// The values of at least 3 characters, in typing order; shorter ones are
// never searched for.
std::vector<std::string> secret_values_to_mask(const std::vector<TypedSecret>& typed);

// The first text that is not an element ref (^(f\d+)?e\d+$), or nothing.
std::optional<std::string> first_non_ref_text(const std::vector<std::string>& texts);

// `list` with `text` appended unless an equal text is already there.
std::vector<std::string> push_unique_text(std::vector<std::string> list, std::string_view text);

}  // namespace ax
