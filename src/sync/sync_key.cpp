/*
 * Turns a JSON record into a sealed text body and back. Both directions rebuild the same prefix
 * and associated data from the key, the record's name and the user id, so these helpers must
 * change together or bodies already in the log stop opening.
 */
#include "sync/sync_key.hpp"

#include "common/random.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/seal.hpp"

namespace ax {

namespace {

constexpr std::string_view kBodyPrefix = "vql1.";

// For name "s.1.d" and user "u7" this gives "s.1.d\nu7". The line feed keeps the two parts from
// running together.
std::string associated_data(std::string_view name, std::string_view user_id) {
  std::string aad(name);
  aad += '\n';
  aad += user_id;
  return aad;
}

std::string body_prefix(std::span<const std::uint8_t> key) {
  std::string prefix(kBodyPrefix);
  prefix += sessions_key_id(key);
  prefix += '.';
  return prefix;
}

}  // namespace

std::string sessions_key_id(std::span<const std::uint8_t> key) {
  constexpr std::string_view label = "vq-sessions-key";
  auto digest = remote_kit::sha256_of_parts({as_bytes(label), key});
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 4));
}

std::string encode_sessions_key(std::span<const std::uint8_t> key) { return base64url_encode(key); }

std::optional<Bytes> decode_sessions_key(std::string_view text) {
  // The alphabet is checked before decoding, so "=" padding or a trailing line feed is refused
  // here whatever the decoder would accept.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  auto bytes = base64url_decode_unpadded(text);
  if (!bytes || bytes->size() != kSessionsKeyBytes) return std::nullopt;
  return bytes;
}

Bytes make_sessions_key() { return make_random_bytes(kSessionsKeyBytes); }

Result<std::string> seal_sync_record(std::span<const std::uint8_t> key, std::string_view user_id,
                                     std::string_view name, const Json& record) {
  if (key.size() != kSessionsKeyBytes) return fail("bad_key", "bad key length");
  const std::string plain = dump_compact(record);
  const std::string aad = associated_data(name, user_id);
  auto sealed = remote_kit::seal_with_key(key, as_bytes(plain), as_bytes(aad));
  if (!sealed) return fail("seal_failed", sealed.error());
  std::string body = body_prefix(key);
  body += *sealed;
  return body;
}

std::optional<Json> open_sync_record(std::span<const std::uint8_t> key, std::string_view user_id,
                                     std::string_view name, std::string_view body, std::string* plaintext) {
  const std::string prefix = body_prefix(key);
  if (!body.starts_with(prefix)) return std::nullopt;
  body.remove_prefix(prefix.size());
  // 28 is the 12-byte nonce plus the 16-byte tag, the least a sealed body can hold.
  if (body.size() < 28) return std::nullopt;
  const std::string aad = associated_data(name, user_id);
  auto plain = remote_kit::open_with_key(key, as_bytes(body), as_bytes(aad));
  if (!plain) return std::nullopt;
  auto json = parse_lenient(*plain);
  if (!json) return std::nullopt;
  // The text moves out only after parsing has read it. On a failed open the caller's string is
  // left as it was.
  if (plaintext != nullptr) *plaintext = std::move(*plain);
  return std::move(*json);
}

}  // namespace ax
