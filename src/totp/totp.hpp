// TOTP codes (RFC 6238 over RFC 4226, HMAC with SHA-1, SHA-256 or SHA-512):
// reading the seed text a person saves (a base32 key or an otpauth://totp/
// link) and making the code for a moment.
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace ax {

enum class TotpAlgorithm { SHA1, SHA256, SHA512 };

struct TotpSeed {
  Bytes secret;  // at least 10 bytes
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
  TotpAlgorithm algorithm = TotpAlgorithm::SHA1;
};

// Errors carry code "bad_totp_seed" and the sentence for the person.
Result<TotpSeed> parse_totp_seed(std::string_view text);
std::string make_totp_code(const TotpSeed& seed, std::uint64_t unix_seconds);

// RFC 4648 base32, read leniently: white space, "-" and "=" skipped, lower
// case accepted, leftover bits dropped. nullopt on any other character.
std::optional<Bytes> decode_base32_lenient(std::string_view text);

}  // namespace ax
