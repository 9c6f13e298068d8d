// The team space a record belongs to, as session records and pages store
// it: {"id","name","slug"}. None stands for the person's own space.
//
// Thread safety: plain values and free functions.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

struct SpaceRef {
  std::string id;
  std::string name;  // "Team" when missing or not a text
  std::string slug;  // the id when missing or not a text
  friend bool operator==(const SpaceRef&, const SpaceRef&) = default;
};

// The members in their written order (common/json_record.hpp); records read
// them by read_space_ref's rule.
constexpr auto json_members(std::type_identity<SpaceRef>) {
  return std::tuple{json_field("id", &SpaceRef::id), json_field("name", &SpaceRef::name),
                    json_field("slug", &SpaceRef::slug)};
}

// None unless an object with a text `id` that is neither empty nor
// "personal"; a `name` or `slug` that is not a text takes its default.
std::optional<SpaceRef> read_space_ref(const Json& value);

// read_space_ref as a member reader for read_with: never a fault.
inline std::optional<std::string_view> space_ref_member(const Json& value, std::optional<SpaceRef>& out) {
  out = read_space_ref(value);
  return std::nullopt;
}

}  // namespace ax
