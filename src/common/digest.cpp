/*
 * Computes SHA-256 digests and HMACs through OpenSSL, and compares secrets. The one-shot functions
 * build a local Sha256, feed it and finish it, and the hex forms pass the raw bytes through
 * hex_encode. sha256_file opens the path and lends its descriptor to sha256_open_file, which feeds
 * one digest chunk by chunk. All updates must come before digest or hex_digest, because both
 * finalize the context.
 */
#include "common/digest.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/encoding.hpp"

namespace ax {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

Bytes Sha256::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL sets len to the digest's real size, 32 for SHA-256, so only that part of the larger
  // buffer is copied out.
  EVP_DigestFinal_ex(ctx_, out, &len);
  return Bytes(out, out + len);
}

std::string Sha256::hex_digest() { return hex_encode(digest()); }

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNoKey : key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, sizeof out, &len);
  return Bytes(out, out + len);
}

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message) {
  return hex_encode(hmac_sha256(key, message));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

Bytes sha256_bytes(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.digest();
}

bool token_equals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

Result<FileDigest> sha256_open_file(int fd, const std::filesystem::path& shown) {
  constexpr std::size_t kChunk = 1048576;
  std::vector<std::uint8_t> buffer(kChunk);
  Sha256 digest;
  std::uint64_t length = 0;
  for (;;) {
    // length is both the byte count and the next offset: a short read of 1000 bytes simply makes
    // the next one start at 1000.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(length));
    if (n < 0) {
      // An interrupted read consumed nothing, so the same offset is tried again.
      if (errno == EINTR) continue;
      return fail("read_failed", fmt::format("Could not read {}: {}", shown.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    length += static_cast<std::uint64_t>(n);
  }
  return FileDigest{digest.hex_digest(), length};
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read_failed", fmt::format("Could not read {}: {}", path.string(), std::strerror(errno)));
  // The result is kept while the descriptor is closed, so success and failure both release it
  // before the error check returns.
  auto digest = sha256_open_file(fd, path);
  ::close(fd);
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->hex);
}

}  // namespace ax
