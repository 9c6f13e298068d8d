// Keys, digests and ciphers of the relay and pairing library.
//
// P-256 key pairs (this computer's host key, a screen's device key, the
// short-lived keys of a handshake or a sealed message), their JSON Web Key
// form, ECDH, the digests pairing and the encrypted channel rest on, the
// per-channel keys, AES-256-GCM, and the base64url text form. Everything is
// built on OpenSSL 3's EVP interfaces.
//
// Failures are short lower-case texts ("bad public key", "bad nonce"), which
// callers turn into their own codes and sentences. Every derivation starts
// with its own "vq-...-v1" label. Private scalars and working copies of
// shared secrets are wiped when dropped; nothing here logs.
//
// Thread safety: free functions without shared state; a KeyPair or a cipher
// may be read from several threads at once; a GcmContext (and so the
// ChannelKeys that hold two) is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace ax::remote_kit {

// A failure of this library: one short text.
template <class T>
using KitResult = std::expected<T, std::string>;
using KitStatus = std::expected<void, std::string>;

inline std::unexpected<std::string> kit_fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

inline constexpr std::size_t kPublicKeySize = 65;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr char kOperationFailed[] = "The operation failed for an operation-specific reason";

// Overwrite a secret's bytes with zeros and leave it empty. For the stored
// key form (JSON) this wipes the private member "jwk"."d".
void wipe_value(std::vector<std::uint8_t>& bytes);
void wipe_value(std::string& text);
void wipe_value(Json& stored_key);

// A value holding a secret, wiped when dropped, replaced or moved from.
template <class T>
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(T value) : value_(std::move(value)) {}
  Wiped(const Wiped& other) : value_(other.value_) {}
  Wiped(Wiped&& other) noexcept : value_(std::move(other.value_)) { wipe_value(other.value_); }
  Wiped& operator=(const Wiped& other) {
    if (this != &other) {
      wipe_value(value_);
      value_ = other.value_;
    }
    return *this;
  }
  Wiped& operator=(Wiped&& other) noexcept {
    if (this != &other) {
      wipe_value(value_);
      value_ = std::move(other.value_);
      wipe_value(other.value_);
    }
    return *this;
  }
  ~Wiped() { wipe_value(value_); }
  const T& value() const { return value_; }
  friend bool operator==(const Wiped&, const Wiped&) = default;

 private:
  T value_{};
};

class SecretBytes : public Wiped<std::vector<std::uint8_t>> {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : Wiped(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}
  std::span<const std::uint8_t> view() const { return value(); }
  std::size_t size() const { return value().size(); }
  const std::uint8_t* data() const { return value().data(); }
};

using PublicKeyBytes = std::array<std::uint8_t, kPublicKeySize>;

// A P-256 key pair: `pub` is the uncompressed SEC1 point (0x04 || X || Y),
// `private_scalar` the 32-byte big-endian scalar in 1..n-1.
struct KeyPair {
  PublicKeyBytes pub{};
  SecretBytes private_scalar;
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// A public key known to be a point of P-256 (65 bytes, uncompressed).
struct PublicKey {
  PublicKeyBytes bytes{};
};

// --- text form ---------------------------------------------------------

// URL-safe alphabet, no padding.
std::string encode_base64url(std::span<const std::uint8_t> bytes);
// URL-safe alphabet only ("=", "+", "/" and white space refused); unused low
// bits of the last character are accepted. Error: "bad base64url".
KitResult<Bytes> decode_base64url(std::string_view text);

// "Mac", "iPad", "Windows PC", "Linux computer", "Android" or "A device".
std::string device_name_for_platform(std::string_view platform);

// --- key pairs ---------------------------------------------------------

// A new random key pair; never fails (a failing random source stops the
// process).
KeyPair generate_key_pair();
// The key pair of a scalar already known to be in 1..n-1.
KeyPair key_pair_from_secret(std::span<const std::uint8_t, kScalarSize> scalar);
// 32 bytes as they are; 24 to 31 bytes left-padded with zeros. Any other
// length, zero, or a value not below n: "bad private key".
KitResult<KeyPair> key_pair_from_private_bytes(std::span<const std::uint8_t> bytes);
// Exactly 65 bytes, 0x04 first, a point of the curve: else "bad public key".
KitResult<PublicKey> parse_public_key(std::span<const std::uint8_t> bytes);
// {"jwk": {...}, "pub": "..."} — the stored key form.
Json export_key_pair_jwk(const KeyPair& key);
// Reads the "jwk" value and the "pub" text back; see the texts in the .cpp.
KitResult<KeyPair> import_key_pair_jwk(const Json& jwk, std::string_view pub);
// X coordinate of own scalar times the peer point (32 bytes), as Web
// Crypto's deriveBits(256) gives it. Error: "bad public key".
KitResult<SecretBytes> derive_p256_shared_secret(const KeyPair& own, std::span<const std::uint8_t> peer_pub);

// --- digests and ciphers -----------------------------------------------

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the plain concatenation of the parts, computed part by part.
Digest sha256_of_parts(std::initializer_list<std::span<const std::uint8_t>> parts);
// HKDF-SHA256 (RFC 5869); `length` 1 to 8160. Fails ("bad key length",
// "key derivation failed") instead of ending the program when OpenSSL
// refuses the input, such as a context too long for it.
KitResult<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                   std::span<const std::uint8_t> info, std::size_t length);

// An AES-256-GCM key.
class Aes256Gcm {
 public:
  const SecretBytes& key() const { return key_; }
  friend bool operator==(const Aes256Gcm&, const Aes256Gcm&) = default;

 private:
  friend KitResult<Aes256Gcm> new_aes256_gcm(std::span<const std::uint8_t> key);
  SecretBytes key_;
};

// Error "bad key length" unless the key is 32 bytes.
KitResult<Aes256Gcm> new_aes256_gcm(std::span<const std::uint8_t> key);
// Ciphertext followed by the 16-byte tag. Errors: "bad iv" (nonce not 12
// bytes), "encryption failed".
KitResult<Bytes> aes_gcm_encrypt(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
// Appends the ciphertext of `plaintext` and the 16-byte tag to `out`: the
// room for both is made once and the cipher writes them there, nothing
// filling it first (no copy of the plaintext either). The nonce may lie in
// `out`; the plaintext may not. False for a nonce that is not 12 bytes or
// a failure of the cipher (`out` then holds what it held).
bool aes_gcm_encrypt_onto(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                          std::string& out);
// Encrypts `text` in place: on entry its last 16 bytes are room for the tag
// and the bytes before them are the plaintext; on success they are the
// ciphertext and the tag. False for a nonce that is not 12 bytes or a
// failure of the cipher (the bytes are then unspecified).
bool aes_gcm_encrypt_into(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<std::uint8_t> text);
// Errors: "bad iv", kOperationFailed (shorter than the tag, or the tag does
// not verify). No partial plaintext is ever returned.
KitResult<Bytes> aes_gcm_decrypt(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad);
// The same, the plaintext in a string whose room the cipher writes
// straight into, nothing filling it first.
KitResult<std::string> aes_gcm_decrypt_text(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad);

// The cipher context of one key kept for the messages sealed (or opened)
// with it one after another, as a channel's direction seals and opens its
// frames: the key is set up in it at the first message, and each message
// after gives only its nonce. A message with another key, or the other
// way, sets it up again. The calls are those above, with the same results
// and failures; a context that failed is set up afresh for the next.
// Used by one thread at a time (a channel's under its key lock); moved,
// not copied.
class GcmContext {
 public:
  // As aes_gcm_encrypt_into.
  bool encrypt_into(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                    std::span<std::uint8_t> text);
  // As aes_gcm_decrypt.
  KitResult<Bytes> decrypt(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  // Sets the context up for one message; false (and no context) when the
  // cipher refused.
  bool begin(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce, bool encrypt);
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  int way_ = -1;     // 1 encrypting, 0 decrypting, with key_
  SecretBytes key_;  // the key set up in the context
};

// ECDSA P-256 with SHA-256 over `message`; `signature` is the 64-byte raw
// r || s of Web Crypto. False for any malformed key or signature.
bool verify_p256_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature);

// The 64-byte raw r || s ECDSA P-256 / SHA-256 signature of `message`, as
// a screen signs its decisions.
std::array<std::uint8_t, 64> sign_p256(const KeyPair& key, std::span<const std::uint8_t> message);

// --- channel keys and pairing digests ----------------------------------

struct ChannelKeys {
  std::string send_label;  // "h2c" on the computer, "c2h" on a screen
  std::string recv_label;
  Aes256Gcm send_cipher;
  Aes256Gcm recv_cipher;
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
  // Each direction's cipher kept set up between its frames.
  GcmContext send_context;
  GcmContext recv_context;
};

struct ChannelKeyInputs {
  const KeyPair& own_static;
  std::span<const std::uint8_t> peer_static;
  const KeyPair& own_ephemeral;
  std::span<const std::uint8_t> own_nonce;
  // The peer's handshake message: "e" (ephemeral key) and "n" (nonce) are read.
  const Json& peer_message;
  std::string_view host_id;
  std::string_view screen_id;
  bool is_host = false;
};

KitResult<ChannelKeys> derive_channel_keys(const ChannelKeyInputs& in);

Digest pairing_commit(std::span<const std::uint8_t> computer_pub, std::span<const std::uint8_t> screen_pub,
                      std::span<const std::uint8_t> computer_nonce);
// Six decimal digits.
std::string short_auth_code(std::span<const std::uint8_t> screen_pub, std::span<const std::uint8_t> computer_pub,
                            std::span<const std::uint8_t> screen_nonce, std::span<const std::uint8_t> computer_nonce);
// Twelve decimal digits; as groups "dddd dddd dddd".
std::string fingerprint_digits(std::span<const std::uint8_t> public_key);
std::string fingerprint_groups(std::span<const std::uint8_t> public_key);

}  // namespace ax::remote_kit
