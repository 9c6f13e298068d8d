/*
 * Keeps a vault's key, seals its text into a small JSON file and opens that file again. The key
 * from load_vault_key and the id vault_key_id derives from it go into both directions, and the
 * label used for sealing must be given again to open. A file that does not open yields a
 * VaultFileRead with a reason, which settle_unopened_vault_file turns into a notice and the
 * decision whether saving is allowed.
 */
#include "models/vault_file.hpp"

#include <openssl/evp.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace ax {

std::optional<Bytes> seal_with_label(std::span<const std::uint8_t> key, std::string_view plaintext,
                                     std::string_view label) {
  if (key.size() != 32) return std::nullopt;
  Bytes nonce = make_random_bytes(12);
  Bytes out(nonce);
  // Growing the buffer keeps the nonce at its front; a 5-byte text gives 12 + 5 + 16 = 33 bytes.
  out.resize(12 + plaintext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The chain stops at the first step that fails. The update with a null output takes the label as
  // associated data, so it must come before the plaintext; the label is authenticated but not
  // stored in the result.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 12, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1;
  total = len;
  // GCM ciphertext is as long as the plaintext, so the final step adds no bytes and the tag starts
  // right after it.
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + 12 + total, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

Result<std::string> open_with_label(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                    std::string_view label) {
  // 28 is nonce plus tag: an empty text seals to exactly 28 bytes and opens as an empty string.
  if (sealed.size() < 28) return fail("bad_vault", "short ciphertext");
  if (key.size() != 32) return fail("bad_vault", "bad key length");
  std::size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The expected tag must be set before the final call, which does the comparison. Until then the
  // decrypted bytes in `out` are unverified, so a failure returns an error and drops them.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, sealed.data() + 12,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + 12 + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("bad_vault", "The operation failed for an operation-specific reason");
  return out;
}

std::string vault_key_id(std::string_view label, std::span<const std::uint8_t> key) {
  Sha256 digest;
  digest.update(label);
  digest.update(key);
  return digest.hex_digest().substr(0, 8);
}

Task<Result<VaultKey>> load_vault_key(KeyStore store, std::string entry, std::string aside_infix) {
  auto stored = co_await read_key(store, entry);
  // A failed read writes nothing to the store; the random key lives only in the returned value,
  // beside the error.
  if (!stored) co_return VaultKey{make_random_bytes(32), stored.error()};
  std::optional<Bytes> key;
  if (*stored) {
    key = base64url_decode_strict(**stored);
    // Text that decodes to another length, say 16 bytes, is treated like text that does not
    // decode.
    if (key && key->size() != 32) key.reset();
    if (!key) {
      // Keep the text that does not decode before a new key takes its place.
      auto kept = co_await write_key(store, entry + aside_infix + std::to_string(now_ms()), **stored);
      // Stopping here leaves the old text under its entry, since the write below would replace it.
      if (!kept) co_return std::unexpected(kept.error());
    }
  }
  if (!key) {
    key = make_random_bytes(32);
    // The key is handed out only once it is stored; data sealed with an unsaved key could not be
    // opened after a restart.
    auto st = co_await write_key(store, entry, base64url_encode(*key));
    if (!st) co_return std::unexpected(st.error());
  }
  co_return VaultKey{std::move(*key), std::nullopt};
}

std::string sealed_vault_file_text(std::string_view kid, std::span<const std::uint8_t> sealed) {
  // Written as text: the key id is hex and the data base64url, neither
  // needs escaping, and the data is the size of the whole vault.
  const std::string data = base64url_encode(sealed);
  std::string file;
  // The fixed text takes 26 characters and an id from vault_key_id 8, so 48 covers both without a
  // reallocation.
  file.reserve(data.size() + 48);
  file.append(R"({"v":1,"kid":")").append(kid).append(R"(","data":")").append(data).append("\"}");
  return file;
}

VaultFileRead open_vault_file(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                              std::string_view kid, const VaultFileForm& form) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().code == "not_found") return VaultFileRead{true, std::nullopt, {}};
    if (read_did_not_finish(path, bytes.error())) return VaultFileRead{false, std::nullopt, bytes.error().message, true};
    return VaultFileRead{false, std::nullopt, "it could not be read"};
  }
  if (!is_valid_utf8(*bytes)) return VaultFileRead{false, std::nullopt, std::string(form.not_text)};
  auto j = parse_lenient(*bytes);
  if (!j) return VaultFileRead{false, std::nullopt, std::string(form.not_a_file)};
  const Json* stored_kid = json_member(*j, "kid");
  // Compared before decrypting, so a changed key gets its own reason instead of the general cipher
  // failure.
  if (!stored_kid || !stored_kid->is_string() || stored_kid->get<std::string>() != kid)
    return VaultFileRead{false, std::nullopt, "it was sealed with another key"};
  const Json* data = json_member(*j, "data");
  std::optional<Bytes> sealed;
  if (data && data->is_string()) {
    const std::string text = data->get<std::string>();
    sealed = form.canonical_data ? base64url_decode_strict(text) : base64url_decode_unpadded(text);
  }
  if (!sealed) return VaultFileRead{false, std::nullopt, "no data"};
  auto plain = open_with_label(key, *sealed, form.label);
  if (!plain) return VaultFileRead{false, std::nullopt, plain.error().message};
  return VaultFileRead{false, std::move(*plain), {}};
}

UnopenedVaultFile settle_unopened_vault_file(const std::filesystem::path& path, const VaultFileRead& read,
                                             std::string_view what, std::string_view then) {
  const std::string your(what);
  // Must be tested before the move below: an unfinished read says nothing about the contents, so
  // the file has to keep its place.
  if (read.left)
    return {false, "Your " + your + " are not available: " + without_full_stops(read.reason) +
                       ". The file is left as it is and nothing is saved over it until it can be read."};
  auto aside = move_unreadable_aside(path);
  if (!aside)
    return {false, "Your " + your + " on this computer could not be read (" + read.reason +
                       ") and the file could not be moved aside: nothing is saved over " + path.string() +
                       " while it is there."};
  // `then` follows the full stop directly, so a caller's sentence must bring its own leading
  // space.
  return {true, "Your " + your + " on this computer could not be read (" + read.reason + "); the file was kept as " +
                    aside->string() + "." + std::string(then)};
}

}  // namespace ax
