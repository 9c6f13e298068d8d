// Checking a file against a minisign signature: Ed25519 over the file's
// BLAKE2b-512 digest ("ED", what minisign writes by default) or over its
// bytes (the older "Ed"), made by the key whose id the signature names,
// and the global signature over the signature and its trusted comment.
// Only after both verify is the trusted comment given out, so a version
// read from it is the signer's.
//
// Public key: the text of a minisign public-key file (its comment line,
// then the key line), either as it is or as base64 of that text, or the key
// line alone. Signature: the text of a .minisig file, as it is or as
// base64 of it.
//
// Thread safety: free functions without state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ax::desktop {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

std::optional<MinisignKey> read_minisign_key(std::string_view text);

// The trusted comment of a signature that verifies for the file; errors
// "bad_signature" (not decodable, another key, or not verifying) and
// "read_failed".
Result<std::string> verify_minisign_file(const std::filesystem::path& file, std::string_view signature,
                                         const MinisignKey& key);

// The version the trusted comment names: the field "version:<v>" among its
// tab- or blank-separated fields; none when there is none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace ax::desktop
