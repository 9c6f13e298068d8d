// Unpredictable values for keys, tokens, nonces and identifiers. Every
// function draws from OpenSSL's CSPRNG, seeded from the operating system and
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/encoding.hpp"

namespace ax {

Bytes make_random_bytes(std::size_t n);
std::uint32_t random_u32();
std::uint64_t random_u64();
// Lower-case 8-4-4-4-12 form with version 4 and the RFC 4122 variant bits.
std::string uuid_v4();
bool is_uuid_text(std::string_view text);  // [0-9a-f-]{36} in the 8-4-4-4-12 shape
// `n` random bytes as base64url (no padding).
std::string random_token(std::size_t n = 32);
// `n` random bytes as lower-case hex.
std::string random_hex(std::size_t n);

}  // namespace ax
