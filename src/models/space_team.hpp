// Spaces as the model settings see them: the person's own space ("personal"
// wherever space ids are stored) or a team space, named by its team.
//
// Thread safety: plain values and free functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

inline constexpr const char* kPersonalSpace = "personal";

// The team of a team space. None (std::nullopt) stands for the personal space.
struct SpaceTeam {
  std::string id;  // the space id
  std::string name;
  std::string slug;
  friend bool operator==(const SpaceTeam&, const SpaceTeam&) = default;
};

// {"id":..,"name":..,"slug":..}, exactly these keys in this order.
Json space_team_json(const SpaceTeam& team);

// The team's id, or "personal" for none.
std::string space_or_personal(const std::optional<SpaceTeam>& space);

// "personal", or 1 to 64 of ASCII letters, digits, "-" and "_".
bool is_space_id(std::string_view text);

// The space ids of a "usable in" list sent by a screen: an array of strings,
// each trimmed and a space id; repeats kept once, in first-seen order; at
// most 50. Errors (code "bad_spaces"): "Usable in is a list of spaces.",
// "\"<first 40 characters>\" is not a space.", "Too many spaces.".
Result<std::vector<std::string>> read_space_list(const Json& value);

}  // namespace ax
