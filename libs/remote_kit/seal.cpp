/*
 * Encrypts and decrypts with AES-256-GCM in two forms: a dotted text envelope sealed to a P-256
 * public key, and a raw string sealed with a key the caller already holds. For the envelope,
 * sender and recipient each compute the same two shared secrets from opposite halves of the key
 * pairs, and both go through message_cipher, so its inputs must match in value and order. Failures
 * of the steps come back as KitResult errors.
 */
#include "remote_kit/seal.hpp"

#include <vector>

#include <openssl/crypto.h>

#include "common/random.hpp"

namespace ax::remote_kit {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::span<const std::uint8_t> text_bytes(std::string_view s) { return as_bytes(s); }

// K = HKDF(salt = H("vq-seal-v1" || E || recipient || sender), d1 || d2, context).
KitResult<Aes256Gcm> message_cipher(const SecretBytes& d1, const SecretBytes& d2, std::span<const std::uint8_t> eph,
                                    std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> sender,
                                    std::span<const std::uint8_t> context) {
  // Mixing in all three public keys ties the cipher key to this sender, recipient and ephemeral
  // key; swapping two of them gives another key, and opening fails.
  Digest salt = sha256_of_parts({text_bytes("vq-seal-v1"), eph, recipient, sender});
  std::vector<std::uint8_t> ikm(d1.view().begin(), d1.view().end());
  ikm.insert(ikm.end(), d2.view().begin(), d2.view().end());
  auto key = hkdf_sha256(salt, ikm, context, 32);
  // Wiped before the result is checked, so the joined secrets are cleared on the failure path too.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!key) return std::unexpected(key.error());
  return new_aes256_gcm(key->view());
}

}  // namespace

KitResult<std::string> seal_to_device_key(const KeyPair& sender, std::span<const std::uint8_t> recipient_pub,
                                          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> context) {
  // The ephemeral key wipes its scalar when it goes out of scope, on every path.
  KeyPair eph = generate_key_pair();
  Bytes nonce = make_random_bytes(kNonceSize);
  auto d1 = derive_p256_shared_secret(eph, recipient_pub);
  if (!d1) return std::unexpected(d1.error());
  // d1 is fresh for each message, while d2 needs the private key of the sender or the recipient,
  // which ties the message to the sender.
  auto d2 = derive_p256_shared_secret(sender, recipient_pub);
  if (!d2) return std::unexpected(d2.error());
  auto cipher = message_cipher(*d1, *d2, eph.pub, recipient_pub, sender.pub, context);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = aes_gcm_encrypt(*cipher, nonce, plaintext, context);
  if (!sealed) return std::unexpected(sealed.error());
  return "vqs1." + encode_base64url(eph.pub) + "." + encode_base64url(nonce) + "." + encode_base64url(*sealed);
}

KitResult<Bytes> open_sealed_message(const KeyPair& own, std::span<const std::uint8_t> sender_pub,
                                     std::string_view sealed, std::span<const std::uint8_t> context) {
  std::string_view pieces[4];
  std::size_t count = 0;
  // The last piece has no dot after it, so "vqs1.A.B" ends the loop with count 3 and is refused
  // below.
  for (std::string_view rest = sealed; count < 4;) {
    std::size_t dot = rest.find('.');
    pieces[count++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count < 4 || pieces[0] != "vqs1" || pieces[1].empty() || pieces[2].empty() || pieces[3].empty())
    return kit_fail("bad envelope");
  auto eph = decode_base64url(pieces[1]);
  if (!eph) return std::unexpected(eph.error());
  // The recipient's private key with the ephemeral public key yields the d1 that the sender got
  // from the opposite halves.
  auto d1 = derive_p256_shared_secret(own, *eph);
  if (!d1) return std::unexpected(d1.error());
  auto d2 = derive_p256_shared_secret(own, sender_pub);
  if (!d2) return std::unexpected(d2.error());
  auto cipher = message_cipher(*d1, *d2, *eph, own.pub, sender_pub, context);
  if (!cipher) return std::unexpected(cipher.error());
  auto nonce = decode_base64url(pieces[2]);
  if (!nonce) return std::unexpected(nonce.error());
  auto body = decode_base64url(pieces[3]);
  if (!body) return std::unexpected(body.error());
  return aes_gcm_decrypt(*cipher, *nonce, *body, context);
}

KitResult<std::string> seal_with_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> aad) {
  auto cipher = new_aes256_gcm(key);
  if (!cipher) return std::unexpected(cipher.error());
  // One buffer, its room made once: the nonce, then the ciphertext the
  // cipher writes there, then the tag.
  std::string out;
  // Five bytes of plaintext make 12 + 5 + 16 = 33 bytes.
  out.reserve(kNonceSize + plaintext.size() + kTagSize);
  const Bytes nonce = make_random_bytes(kNonceSize);
  out.append(as_text(nonce));
  if (!aes_gcm_encrypt_onto(*cipher, nonce, plaintext, aad, out)) return kit_fail("encryption failed");
  return out;
}

KitResult<std::string> open_with_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t> aad) {
  // Refuses 27 bytes or fewer; 28 is a nonce and tag around an empty plaintext. This also keeps
  // the split below within bounds.
  if (sealed.size() <= kNonceSize + kTagSize - 1) return kit_fail("short ciphertext");
  auto cipher = new_aes256_gcm(key);
  if (!cipher) return std::unexpected(cipher.error());
  return aes_gcm_decrypt_text(*cipher, sealed.first(kNonceSize), sealed.subspan(kNonceSize), aad);
}

}  // namespace ax::remote_kit
