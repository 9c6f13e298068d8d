/*
 * Parses minisign key and signature text and verifies a file in two steps. `read_minisign_key` and
 * `read_signature` both go through `file_text` and `lines_of`, then cut fixed byte ranges out of
 * the decoded lines. `verify_minisign_file` compares the key ids, checks the signature over the
 * file's digest or bytes, then the global signature over that signature and the trusted comment.
 * `signed_version` checks no signature itself, so its input has to be the comment that
 * `verify_minisign_file` returned.
 */
#include "minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace ax::desktop {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kChunk = 1u << 20;
constexpr const char* kBadSignature = "The signature does not verify with the update key.";

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_sig{};
};

// Trailing empty lines are dropped but inner ones kept, so a text ending in "\n" still has exactly
// the 4 or 2 lines its reader demands.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_keeping_empty(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The text of a minisign file given as it is or as base64 of it.
std::optional<std::string> file_text(std::string_view given) {
  std::string_view t = trim_unicode(given);
  if (t.starts_with(kUntrusted)) return std::string(t);
  // Text without the comment prefix is taken as base64, and what it decodes to must then carry the
  // prefix.
  auto decoded = base64_decode_lenient(t);
  if (!decoded) return std::nullopt;
  std::string text(as_text(*decoded));
  if (!std::string_view(text).starts_with(kUntrusted)) return std::nullopt;
  return text;
}

std::optional<Signature> read_signature(std::string_view given) {
  auto text = file_text(given);
  if (!text) return std::nullopt;
  auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return std::nullopt;
  auto sig = base64_decode_strict(lines[1]);
  auto global = base64_decode_strict(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the copies below
  // rely on these length checks.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
  Signature s;
  if ((*sig)[0] != 'E') return std::nullopt;
  if ((*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[1] != 'd') {
    return std::nullopt;
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.sig.begin());
  // The prefix is cut off because the global signature covers only the text after it.
  s.trusted_comment = lines[2].substr(kTrusted.size());
  std::copy_n(global->begin(), 64, s.global_sig.begin());
  return s;
}

bool ed25519_verify(const MinisignKey& key, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message goes in whole, in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// The file's BLAKE2b-512 digest, read in chunks.
Result<Bytes> blake2b_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("read_failed", "Could not read " + file.string() + ".");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("read_failed", "BLAKE2b");
  std::vector<char> buffer(kChunk);
  // A short last read sets the fail bit and ends the loop, yet `gcount` still gives the bytes to
  // hash: a 2.5 MiB file is hashed as 1, 1 and 0.5 MiB. Afterwards `bad` tells a read error from
  // the plain end.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail("read_failed", "Could not read " + file.string() + ".");
  Bytes digest(64);
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) != 1 || n != 64) return fail("read_failed", "BLAKE2b");
  return digest;
}

}  // namespace

std::optional<MinisignKey> read_minisign_key(std::string_view text) {
  std::string_view t = trim_unicode(text);
  std::string key_line;
  // A bare key line begins with "RW" because its first two bytes, 'E' and 'd', come out so in
  // base64.
  if (t.starts_with("RW") && t.find('\n') == std::string_view::npos) {
    key_line = std::string(t);
  } else {
    auto file = file_text(t);
    if (!file) return std::nullopt;
    auto lines = lines_of(*file);
    if (lines.size() != 2) return std::nullopt;
    key_line = lines[1];
  }
  auto bytes = base64_decode_strict(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the id and 32 for the public key.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> verify_minisign_file(const std::filesystem::path& file, std::string_view signature,
                                         const MinisignKey& key) {
  auto sig = read_signature(signature);
  // The id only shows early that another key signed; the proof lies in the two verifications
  // below.
  if (!sig || sig->key_id != key.id) return fail("bad_signature", kBadSignature);
  bool file_ok = false;
  if (sig->prehashed) {
    auto digest = blake2b_file(file);
    if (!digest) return std::unexpected(digest.error());
    file_ok = ed25519_verify(key, sig->sig, *digest);
  } else {
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(bytes.error());
    file_ok = ed25519_verify(key, sig->sig, as_bytes(*bytes));
  }
  if (!file_ok) return fail("bad_signature", kBadSignature);
  // The explicit length keeps zero bytes inside the 64 raw signature bytes.
  std::string global_message(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global_message += sig->trusted_comment;
  if (!ed25519_verify(key, sig->global_sig, as_bytes(global_message))) return fail("bad_signature", kBadSignature);
  return sig->trusted_comment;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::string text(trusted_comment);
  std::replace(text.begin(), text.end(), '\t', ' ');
  for (std::string_view field : split_keeping_empty(text, ' ')) {
    // "timestamp:1\tversion:1.2.0" gives "1.2.0"; a bare "version:" is 8 characters long and is
    // passed over.
    if (field.starts_with("version:") && field.size() > 8) return std::string(field.substr(8));
  }
  return std::nullopt;
}

}  // namespace ax::desktop
