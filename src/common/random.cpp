/*
 * Every value here comes out of fill, which either fills the whole buffer or ends the process, so
 * callers have no failure to check. The text forms encode bytes from make_random_bytes.
 */
#include "common/random.hpp"

#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <openssl/rand.h>

namespace ax {

namespace {
void fill(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // RAND_bytes takes its count as an int, so a larger request goes in pieces of at most 2^30
    // bytes.
    int chunk = static_cast<int>(n > (1u << 30) ? (1u << 30) : n);
    if (RAND_bytes(p, chunk) != 1) {
      // Without randomness no key or token can be trusted: stop at once.
      std::fputs("fatal: the random generator failed\n", stderr);
      std::abort();
    }
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}
}  // namespace

Bytes make_random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0) fill(out.data(), n);
  return out;
}

std::uint32_t random_u32() {
  std::uint32_t v;
  fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::string uuid_v4() {
  Bytes b = make_random_bytes(16);
  // The high half of byte 6 becomes 4 (0xAB turns into 0x4B), and the top two bits of byte 8
  // become 10 (0xFF turns into 0xBF).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Checks the shape only: upper-case hex is refused, and the version and variant digits may be
    // any hex digit.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The size counts bytes, not characters: 32 bytes give 43 characters here and 64 in random_hex.
std::string random_token(std::size_t n) { return base64url_encode(make_random_bytes(n)); }
std::string random_hex(std::size_t n) { return hex_encode(make_random_bytes(n)); }

}  // namespace ax
