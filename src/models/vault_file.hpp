// What the host's sealed vault files share: the 32-byte key kept in a key
// store, AES-256-GCM sealing with a label as associated data, the key
// identifier, and opening a file {"v":1,"kid":..,"data":..} with every way
// it can fail to open named.
//
// Nothing a person stored is lost here: a key file that cannot be read is
// never replaced (the vault learns it must not save), and a stored key text
// that does not decode to 32 bytes is kept under another entry before a new
// key takes its place.
//
// Thread safety: free functions without state; the key store serialises its
// own writes.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "models/key_store.hpp"

namespace ax {

// nonce (12 fresh random bytes) | ciphertext | tag (16); nullopt when the
// key is not 32 bytes or the cipher fails.
std::optional<Bytes> seal_with_label(std::span<const std::uint8_t> key, std::string_view plaintext,
                                     std::string_view label);
// Errors (code "bad_vault"): "short ciphertext" under 28 bytes, "bad key
// length", "The operation failed for an operation-specific reason" when the
// tag does not verify.
Result<std::string> open_with_label(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                    std::string_view label);
// The first 4 bytes of SHA-256(label | key) in lower-case hex.
std::string vault_key_id(std::string_view label, std::span<const std::uint8_t> key);

struct VaultKey {
  Bytes key;
  // Set when the key store's file exists but cannot be read: the key above
  // is a stand-in that nothing may be sealed with for good, so the vault
  // must not save. The error's message names the file.
  std::optional<Error> unreadable;
};

// The key under `entry`; a text that does not decode (base64url, no
// padding) to 32 bytes is first kept under `entry + aside_infix + <ms>`,
// then, like a missing entry, replaced by a new random key. Fails only
// when a new key cannot be kept, with the key store's error.
Task<Result<VaultKey>> load_vault_key(KeyStore store, std::string entry, std::string aside_infix);

// {"v":1,"kid":..,"data":..}, compact.
std::string sealed_vault_file_text(std::string_view kid, std::span<const std::uint8_t> sealed);

struct VaultFileRead {
  bool missing = false;          // no file: an empty vault, no notice
  std::optional<std::string> text;  // the opened plaintext
  std::string reason;            // why it could not be opened
  // The read did not finish (a disk error, no descriptor left): no damage.
  // The file is left as it is and nothing may be saved over it.
  bool left = false;
};

// How one vault's file is read: its label, the reasons for bytes that are
// not UTF-8 and not JSON, and whether `data` must be canonical base64url
// (else unused low bits of its last character are ignored).
struct VaultFileForm {
  std::string_view label;
  std::string_view not_text;
  std::string_view not_a_file;
  bool canonical_data = false;
};

// Reads and opens `path` (blocking).
VaultFileRead open_vault_file(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                              std::string_view kid, const VaultFileForm& form);

// What one read of a vault's file found: its contents (a missing file
// holds none: T{}), or the read that says why there are none.
template <class T>
struct OpenedVaultFile {
  std::optional<T> contents;
  VaultFileRead read;
};
// Opens `path` as open_vault_file does and reads its text with `parse`
// (Result<T> from the text); a text `parse` refuses gives its sentence as
// the reason (blocking).
template <class T, class Parse>
OpenedVaultFile<T> open_vault_contents(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                                       std::string_view kid, const VaultFileForm& form, Parse parse) {
  VaultFileRead read = open_vault_file(path, key, kid, form);
  if (read.missing) return OpenedVaultFile<T>{T{}, {}};
  if (!read.text) return OpenedVaultFile<T>{std::nullopt, std::move(read)};
  auto contents = parse(*read.text);
  if (contents) return OpenedVaultFile<T>{std::move(*contents), {}};
  read.text.reset();
  read.reason = contents.error().message;
  return OpenedVaultFile<T>{std::nullopt, std::move(read)};
}

// What a vault does with its file when `read` did not open it (blocking):
// a file whose read did not finish stays where it is and nothing may be
// saved ("Your <what> are not available: <reason>. The file is left as it
// is and nothing is saved over it until it can be read."); any other is
// moved aside (move_unreadable_aside): "Your <what> on this computer could
// not be read (<reason>); the file was kept as <aside>.<then>", or, when it
// could not be moved, nothing may be saved ("... and the file could not be
// moved aside: nothing is saved over <path> while it is there.").
struct UnopenedVaultFile {
  bool can_save = false;
  std::string notice;
};
UnopenedVaultFile settle_unopened_vault_file(const std::filesystem::path& path, const VaultFileRead& read,
                                             std::string_view what, std::string_view then = {});

}  // namespace ax
