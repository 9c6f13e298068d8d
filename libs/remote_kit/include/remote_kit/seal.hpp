// Sealed messages: bytes for one device whose public key is known, readable
// only with that device's private key and bound to the sender's key, and
// bytes sealed under a 32-byte symmetric key.
//
// A sealed message is the text "vqs1.<ephemeral key>.<nonce>.<ciphertext and
// tag>" (base64url pieces). A key-sealed value is binary: a 12-byte nonce,
// the ciphertext, a 16-byte tag. Every call names a context; a message opens
// only with the context it was sealed with.
//
// Thread safety: free functions without state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "remote_kit/crypto.hpp"

namespace ax::remote_kit {

// Errors: "bad public key", "bad iv", "encryption failed".
KitResult<std::string> seal_to_device_key(const KeyPair& sender, std::span<const std::uint8_t> recipient_pub,
                                          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> context);
// Errors: "bad envelope", "bad base64url", "bad public key", "bad iv", and
// kOperationFailed when the text was not sealed by that sender to this key
// with this context.
KitResult<Bytes> open_sealed_message(const KeyPair& own, std::span<const std::uint8_t> sender_pub,
                                     std::string_view sealed, std::span<const std::uint8_t> context);

// The key-sealed value's bytes in a string. Errors: "bad key length",
// "encryption failed".
KitResult<std::string> seal_with_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> aad);
// The plaintext's bytes in a string. Errors: "short ciphertext" (27 bytes
// or fewer, checked first), "bad key length", kOperationFailed.
KitResult<std::string> open_with_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t> aad);

}  // namespace ax::remote_kit
