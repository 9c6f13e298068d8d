/*
 * Builds the sealing context for secret values and picks the name to show for whoever handed a
 * session over.
 */
#include "secrets/secret_helpers.hpp"

#include "common/encoding.hpp"

namespace ax {

std::string secret_value_seal_context(std::span<const std::uint8_t> public_key) {
  return "vq-secret-value-v1 " + base64url_encode(public_key);
}

std::optional<std::string> handed_over_by_name(const Json& by) {
  if (!by.is_object()) return std::nullopt;
  // An empty name counts as none: with "name" empty and no email the result is "someone".
  if (const Json* name = json_member(by, "name"); name && name->is_string() && !name->get_ref<const std::string&>().empty())
    return name->get<std::string>();
  if (const Json* email = json_member(by, "email"); email && email->is_string()) return email->get<std::string>();
  return "someone";
}

}  // namespace ax
