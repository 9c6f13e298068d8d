// The sessions key and sealed sync records. Every record this host puts
// into the relay's record log is sealed under the person's sessions key (32
// random bytes, shared by all their computers) with AES-256-GCM:
//
//   "vql1." <key id: 8 hex> "." <12-byte nonce> <ciphertext> <16-byte tag>
//
// The associated data is the record's name in the log, a line feed and the
// signed-in user's id, so a body sealed for one name or one person never
// opens under another. A body that carries another key id is never
// decrypted.
//
// Thread safety: free functions without state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

// The entry of the key file that holds the key's text form.
inline constexpr std::string_view kSessionsKeyEntry = "sessions-key";
inline constexpr std::size_t kSessionsKeyBytes = 32;

// The first 4 bytes of SHA-256("vq-sessions-key" + key) as 8 lower-case
// hex digits.
std::string sessions_key_id(std::span<const std::uint8_t> key);

// The key's text form: base64url without padding (43 characters).
std::string encode_sessions_key(std::span<const std::uint8_t> key);
// The 32 bytes of a text form; none unless the text holds only A-Z, a-z,
// 0-9, "-" and "_" and decodes to exactly 32 bytes.
std::optional<Bytes> decode_sessions_key(std::string_view text);
// 32 fresh bytes from the system's random source.
Bytes make_sessions_key();

// The record as compact JSON, sealed for `name` and `user_id`. Error
// "bad_key" ("bad key length") for a key that is not 32 bytes.
Result<std::string> seal_sync_record(std::span<const std::uint8_t> key, std::string_view user_id,
                                     std::string_view name, const Json& record);

// The record a body holds; none when it carries another key id, is too
// short, does not open for this name and user, or its plaintext is not
// JSON. `plaintext`, when given, is set to the text the record was read
// from.
std::optional<Json> open_sync_record(std::span<const std::uint8_t> key, std::string_view user_id,
                                     std::string_view name, std::string_view body, std::string* plaintext = nullptr);

}  // namespace ax
