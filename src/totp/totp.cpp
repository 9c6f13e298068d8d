/*
 * Turns saved seed text into key bytes and settings, then computes the code for a given second.
 * parse_totp_seed takes either a link, whose parameters override the defaults of TotpSeed, or bare
 * base32; both ways end in decode_base32_lenient and the same minimum key length. make_totp_code
 * relies on the ranges checked there and reports no errors itself.
 */
#include "totp/totp.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

Error seed_error(std::string sentence) { return Error{"bad_totp_seed", std::move(sentence)}; }

// First value of a query parameter, the name compared ignoring ASCII case,
// "+" and percent escapes decoded.
std::optional<std::string> query_param(const boost::urls::url_view& url, std::string_view name) {
  for (auto param : url.params()) {
    // A parameter without "=" counts as present with an empty value, so it is checked like any
    // other value instead of falling back to the default.
    if (equals_ascii_ci(param.key, name)) return std::string(param.has_value ? param.value : "");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> decode_base32_lenient(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_scalar(text, pos);
    if (c == '-' || c == '=' || is_unicode_white_space(c)) continue;
    int v;
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c >= 'A' && c <= 'Z')
      v = static_cast<int>(c - 'A');
    else if (c >= '2' && c <= '7')
      v = static_cast<int>(c - '2') + 26;
    else
      return std::nullopt;
    // Only the low `bits` bits are still pending; older ones stay above them until they shift out,
    // and the 0xFF mask below hides them. For "MZ", 12 and 25 give 409 with 10 bits; 409 >> 2 is
    // 0x66, the first byte, and 2 bits remain.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

Result<TotpSeed> parse_totp_seed(std::string_view raw) {
  std::string_view text = trim_unicode(raw);
  TotpSeed seed;
  if (text.size() >= 10 && equals_ascii_ci(text.substr(0, 10), "otpauth://")) {
    // The URL grammar wants a lower-case scheme only by convention; Boost.URL
    // reads any case.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(seed_error("That otpauth:// link can't be read."));
    boost::urls::url_view url = *parsed;
    if (!url.has_authority() || !equals_ascii_ci(url.encoded_host(), "totp"))
      return std::unexpected(
          seed_error("Only time-based codes (otpauth://totp/…) are supported, not counter-based ones (hotp)."));
    auto secret = query_param(url, "secret");
    if (!secret) return std::unexpected(seed_error("The otpauth:// link has no secret= in it."));
    // An absent algorithm, digits or period keeps the default; one that is present but unusable
    // refuses the whole link.
    if (auto alg = query_param(url, "algorithm")) {
      std::string upper;
      for (char c : *alg) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      if (upper == "SHA1")
        seed.algorithm = TotpAlgorithm::SHA1;
      else if (upper == "SHA256")
        seed.algorithm = TotpAlgorithm::SHA256;
      else if (upper == "SHA512")
        seed.algorithm = TotpAlgorithm::SHA512;
      else
        return std::unexpected(
            seed_error(fmt::format("The algorithm {} isn't one authenticators use (SHA1, SHA256, SHA512).", upper)));
    }
    if (auto d = query_param(url, "digits")) {
      auto n = parse_decimal<std::uint64_t>(*d);
      // Checked while still 64 bits wide, so a huge number cannot shrink into the range through
      // the cast below.
      if (!n || *n < 6 || *n > 8) return std::unexpected(seed_error("digits= is 6, 7 or 8."));
      seed.digits = static_cast<std::uint32_t>(*n);
    }
    if (auto p = query_param(url, "period")) {
      auto n = parse_decimal<std::uint64_t>(*p);
      if (!n || *n < 15 || *n > 120) return std::unexpected(seed_error("period= is 15 to 120 seconds."));
      seed.period = *n;
    }
    auto bytes = decode_base32_lenient(*secret);
    if (!bytes || bytes->size() < 10)
      return std::unexpected(seed_error("The secret in the otpauth:// link isn't a base32 seed."));
    seed.secret = std::move(*bytes);
    return seed;
  }
  auto bytes = decode_base32_lenient(text);
  if (!bytes)
    return std::unexpected(seed_error(
        "A TOTP seed is base32 (letters A–Z and digits 2–7, like KQ7RZTM4W2PLXD6N), or an otpauth://totp/ link."));
  // 16 characters carry 80 bits, exactly 10 bytes; 15 carry 75, which decode to 9 and are refused.
  if (bytes->size() < 10)
    return std::unexpected(seed_error("That seed is too short for a TOTP seed (at least 16 base32 characters)."));
  seed.secret = std::move(*bytes);
  return seed;
}

std::string make_totp_code(const TotpSeed& seed, std::uint64_t unix_seconds) {
  // Every second within one period shares a counter: with 30, seconds 30 to 59 all give 1. A
  // period of 0, possible only in a seed not made by the parser, counts as 30 to avoid dividing by
  // zero.
  std::uint64_t counter = unix_seconds / (seed.period == 0 ? 30 : seed.period);
  std::uint8_t message[8];
  // HMAC needs the counter as eight bytes, most significant first, so the array is filled from its
  // end.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  const EVP_MD* md = seed.algorithm == TotpAlgorithm::SHA256   ? EVP_sha256()
                     : seed.algorithm == TotpAlgorithm::SHA512 ? EVP_sha512()
                                                               : EVP_sha1();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC hashes a key longer than the block first (RFC 2104).
  HMAC(md, seed.secret.data(), static_cast<int>(seed.secret.size()), message, sizeof message, mac, &mac_len);
  // The low four bits of the last byte choose where to read four bytes. The offset is at most 15,
  // so the last index is 18, inside even SHA-1's 20 bytes.
  unsigned offset = mac[mac_len - 1] & 0x0F;
  // Masking the top bit keeps the number within 31 bits, as the standard requires.
  std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                         (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint32_t mod = 1;
  for (std::uint32_t i = 0; i < seed.digits; ++i) mod *= 10;
  // Zero padding keeps the code's length: 1300001234 with six digits leaves 1234 and gives
  // "001234".
  return fmt::format("{:0{}}", number % mod, seed.digits);
}

}  // namespace ax
