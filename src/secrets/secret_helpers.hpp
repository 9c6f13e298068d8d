// Small helpers of the secrets module.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/json.hpp"

namespace ax {

// "vq-secret-value-v1 " + base64url(public key): the context with which a
// screen seals a secret value for this computer.
std::string secret_value_seal_context(std::span<const std::uint8_t> public_key);

// Who handed a session over, from its `handedOverBy` member: the name when
// it is non-empty text, else the email when it is text, else "someone";
// nullopt when the session was not handed over (not an object).
std::optional<std::string> handed_over_by_name(const Json& handed_over_by);

}  // namespace ax
