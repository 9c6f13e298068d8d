// SHA-256 through OpenSSL's EVP interface, as lower-case hexadecimal text.
//
// Thread safety: a Sha256 belongs to one thread at a time; the free
// functions have no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"

struct evp_md_ctx_st;

namespace ax {

// Incremental digest: feed bytes with `update`, then take `hex_digest` once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The 32 bytes. Ends the digest.
  Bytes digest();
  // 64 lower-case hexadecimal digits. Ends the digest.
  std::string hex_digest();

 private:
  evp_md_ctx_st* ctx_;
};

std::string sha256_hex(std::string_view bytes);
// The 32 bytes of the digest.
Bytes sha256_bytes(std::string_view bytes);

// Equal length and equal bytes, compared in constant time once the lengths
// agree (for secrets a peer sends: tokens, states).
bool token_equals(std::string_view given, std::string_view expected);

// HMAC-SHA256 (RFC 2104, 64-byte block) of `message` under `key`: the 32
// bytes, or as 64 lower-case hex digits.
Bytes hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message);

// Digest of a file's contents read in chunks of 1 MiB (never held whole).
// Code "read_failed" with "Could not read <path>: <reason>".
Result<std::string> sha256_file(const std::filesystem::path& path);
// The same of an open file from its start to its end, whatever its
// position (which it leaves); `shown` names it in the sentence.
struct FileDigest {
  std::string hex;
  std::uint64_t length = 0;  // the bytes digested
};
Result<FileDigest> sha256_open_file(int fd, const std::filesystem::path& shown);

}  // namespace ax
