// The names a person's or team's connection may take as an MCP server in a
// session: a lower-case letter, then at most 31 lower-case letters, digits
// or "-", and none of the names the host keeps for its own servers and the
// maker's products.
//
// Thread safety: the pattern is compiled once and shared.
#pragma once

#include <array>
#include <string_view>

namespace ax {

inline constexpr std::array<std::string_view, 6> kReservedConnectionNames = {
    "pcst", "pcst_browser", "vlch", "otrn", "pelorcast", "claude"};

bool is_valid_connection_name(std::string_view name);

}  // namespace ax
