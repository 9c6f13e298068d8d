// Sealed records: how pages and team secrets travel through the team
// service, as bytes only holders of the page's (or room's) key can open.
//
//   <kind>.<generation>.<12-byte nonce><AES-256-GCM ciphertext><16-byte tag>
//
// The kind is five ASCII characters ("vqph1" page head, "vqpg1" page
// version, "vqsh1" secret head, "vqsv1" secret version); the plain text is
// the record's compact JSON. The associated data (callers make it with
// record_associated_data) is authenticated, not stored: opening needs the
// same text.
//
// Errors carry the texts callers and peers rely on as their message:
// "bad key length", "encryption failed", "not a page record" (for every
// kind), "no key for generation <n>", "short ciphertext", the cipher's
// "The operation failed for an operation-specific reason", or the JSON
// parser's message.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

inline constexpr std::string_view kPageHeadRecord = "vqph1";
inline constexpr std::string_view kPageVersionRecord = "vqpg1";
inline constexpr std::string_view kSecretHeadRecord = "vqsh1";
inline constexpr std::string_view kSecretVersionRecord = "vqsv1";

inline constexpr std::string_view kPageHeadLabel = "vq-page-head-v1";
inline constexpr std::string_view kPageVersionLabel = "vq-page-v1";
inline constexpr std::string_view kSecretHeadLabel = "vq-secret-head-v1";
inline constexpr std::string_view kSecretVersionLabel = "vq-secret-v1";

// "<label>\n<id>\n<n>".
std::string record_associated_data(std::string_view label, std::string_view id, std::int64_t n);

using RecordKeyLookup = std::function<std::optional<Bytes>(std::int64_t generation)>;

Result<Bytes> seal_record(std::string_view kind, std::span<const std::uint8_t> key, std::uint64_t generation,
                          std::string_view associated_data, const Json& record);

Result<Json> open_sealed_record(std::string_view kind, const RecordKeyLookup& key_for_generation,
                                std::string_view associated_data, std::span<const std::uint8_t> sealed);

}  // namespace ax
