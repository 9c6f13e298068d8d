/*
 * Turns loosely shaped JSON about people into what the screens list: an order by name, and devices
 * cut down to a fixed set of members.
 */
#include "secrets/room_views.hpp"

#include "common/json_fields.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// Only absence brings the fallback; a value that is there passes through whatever its type.
Json member_or(const Json& object, std::string_view name, Json fallback) {
  const Json* v = object.is_object() ? json_member(object, name) : nullptr;
  return v ? *v : fallback;
}

}  // namespace

bool by_name_then_raw(const Json& a, const Json& b) {
  // The comparison must stay strict: with `<=`, two people of equal names would each come before
  // the other, which the standard sorts do not allow.
  return cmp_text_casefold_then_raw(json_string_field(a, "name"), json_string_field(b, "name")) < 0;
}

Json devices_of_person(const Json& persons, std::string_view user) {
  Json out = Json::array();
  if (!persons.is_array()) return out;
  for (const Json& person : persons) {
    const Json* id = person.is_object() ? json_member(person, "user") : nullptr;
    // `get_ref` needs a text, so the type is checked before it.
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != user) continue;
    const Json* devices = json_member(person, "devices");
    // The first match settles the answer: a second entry of the same user is not tried, even when
    // this one has no devices.
    if (!devices || !devices->is_array()) return out;
    for (const Json& d : *devices) {
      Json view = Json::object();
      view["id"] = member_or(d, "id", nullptr);
      view["name"] = member_or(d, "name", nullptr);
      view["platform"] = member_or(d, "platform", nullptr);
      view["code"] = member_or(d, "code", nullptr);
      view["verified"] = member_or(d, "verified", false);
      view["changed"] = member_or(d, "changed", false);
      out.push_back(std::move(view));
    }
    return out;
  }
  return out;
}

}  // namespace ax
