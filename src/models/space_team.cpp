/*
 * Turns an optional team into the space id or JSON for it, and checks ids coming in, where the
 * word written for no team is itself accepted as an id.
 */
#include "models/space_team.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace ax {

Json space_team_json(const SpaceTeam& team) {
  Json out = Json::object();
  out["id"] = team.id;
  out["name"] = team.name;
  out["slug"] = team.slug;
  return out;
}

std::string space_or_personal(const std::optional<SpaceTeam>& space) {
  return space ? space->id : std::string(kPersonalSpace);
}

bool is_space_id(std::string_view text) {
  if (text == kPersonalSpace) return true;
  if (text.empty() || text.size() > 64) return false;
  // Explicit ranges keep the answer independent of the locale, and the bytes of non-ASCII letters
  // fail them.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<std::vector<std::string>> read_space_list(const Json& value) {
  constexpr std::size_t kMaxSpaces = 50;
  if (!value.is_array()) return fail("bad_spaces", "Usable in is a list of spaces.");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail("bad_spaces", "Usable in is a list of spaces.");
    auto raw = item.get_ref<const std::string&>();
    std::string id(trim_unicode(raw));
    if (!is_space_id(id)) return fail("bad_spaces", "\"" + std::string(cut_chars(id, 40)) + "\" is not a space.");
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  // The limit counts distinct ids: 60 entries that name 3 spaces pass, 51 different ones do not.
  if (out.size() > kMaxSpaces) return fail("bad_spaces", "Too many spaces.");
  return out;
}

}  // namespace ax
