#include "secret_tools/tool_helpers.hpp"

namespace ax {

std::string first_text_member(const Json* object, const std::vector<std::string>& keys, std::string_view fallback) {
  if (object == nullptr || !object->is_object()) return std::string(fallback);
  for (const auto& key : keys) {
    const Json* v = json_member(*object, key);
    if (v == nullptr || v->is_null()) continue;
    return v->is_string() ? v->get<std::string>() : dump_compact(*v);
  }
  return std::string(fallback);
}

std::map<std::string, std::string> string_members(const Json* object) {
  std::map<std::string, std::string> out;
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& [k, v] : object->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

std::vector<std::string> ssh_no_login_options() {
  return {"-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
          "-o", "HostbasedAuthentication=no", "-o", "GSSAPIAuthentication=no"};
}

}  // namespace ax
