// Byte-to-text encodings: base64 (standard alphabet, padded), base64url
// (URL-safe alphabet, no padding, as keys, seals and identifiers travel on
// the wire), lower-case hex, and percent-encoding.
//
// Strict readers accept exactly the canonical form the writer produces;
// lenient ones accept what people and other programs commonly send.
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Standard alphabet; the length must be a multiple of four with "=" padding
// only at the end; unused bits of the last character must be zero.
std::optional<Bytes> base64_decode_strict(std::string_view text);
// Either alphabet, padding optional, ASCII white space ignored.
std::optional<Bytes> base64_decode_lenient(std::string_view text);
// The reader of base64 text that screens and other hosts send (attachments,
// git packages): Unicode white space dropped, "-" and "_" read as "+" and
// "/", trailing "=" dropped, then decoded without padding; a length that
// leaves one symbol over, or unused bits of the last symbol that are not
// zero, give nullopt.
std::optional<Bytes> decode_base64_lenient(std::string_view text);
// URL-safe alphabet only, no "=", no white space, canonical last character.
std::optional<Bytes> base64url_decode_strict(std::string_view text);
// URL-safe alphabet only, no "=", no white space; unused low bits of the
// last character are ignored (Web Crypto peers and many encoders send them).
std::optional<Bytes> base64url_decode_unpadded(std::string_view text);
// URL-safe or standard alphabet, trailing "=" allowed.
std::optional<Bytes> base64url_decode_lenient(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either case; an odd length or another character gives nullopt.
std::optional<Bytes> hex_decode(std::string_view text);
bool is_lower_hex(std::string_view text);
// 0-15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);

// Everything but the unreserved characters A-Z a-z 0-9 - . _ ~ is escaped
// with upper-case hex.
std::string percent_encode_component(std::string_view text);
// As JavaScript's encodeURIComponent: A-Z a-z 0-9 - . _ ~ ! ' ( ) * stay,
// every other byte is escaped with upper-case hex.
std::string percent_encode_uri_component(std::string_view text);
// As application/x-www-form-urlencoded writes a name or value: A-Z a-z 0-9
// * - . _ stay, a space becomes "+", every other byte is escaped with
// upper-case hex.
std::string form_encode_component(std::string_view text);
// Decodes %XX escapes; nullopt when an escape is malformed. The result may
// hold any bytes (callers validate UTF-8 when they need text).
std::optional<std::string> percent_decode(std::string_view text);
// As percent_decode, with "+" read as a space (form and query values).
std::optional<std::string> percent_decode_form(std::string_view text);

}  // namespace ax
