/*
 * Turns stored JSON into a team space, where only a bad id gives none.
 */
#include "common/space_ref.hpp"

namespace ax {

std::optional<SpaceRef> read_space_ref(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* id = json_member(value, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  std::string id_text = id->get<std::string>();
  if (id_text.empty() || id_text == "personal") return std::nullopt;
  SpaceRef ref;
  const Json* name = json_member(value, "name");
  ref.name = name != nullptr && name->is_string() ? name->get<std::string>() : "Team";
  const Json* slug = json_member(value, "slug");
  // {"id":"t1"} gives the name "Team" and the slug "t1".
  ref.slug = slug != nullptr && slug->is_string() ? slug->get<std::string>() : id_text;
  // Moved last, since the slug's default above still copies id_text.
  ref.id = std::move(id_text);
  return ref;
}

}  // namespace ax
