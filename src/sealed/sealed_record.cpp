/*
 * Seals a JSON record into bytes and opens such bytes again. The kind and the key generation stand
 * in plain text before the sealed body, so the opener can tell what it holds and ask its lookup
 * for the right key before it decrypts. Both directions take the associated data from the caller,
 * and it must be the same text each time. Failures come back as errors with a code, and the
 * cipher's own message is kept.
 */
#include "sealed/sealed_record.hpp"

#include <charconv>

#include <fmt/format.h>

#include "remote_kit/seal.hpp"

namespace ax {

namespace {

std::unexpected<Error> not_a_record() { return fail("not_a_record", "not a page record"); }

// Signed decimal with an optional sign, at least one digit, nothing else,
// within the 64-bit range.
std::optional<std::int64_t> parse_generation(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A sign alone, such as "+", ends here.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the lowest value still fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  // from_chars takes a minus but no plus, so the plus was dropped above: "+7" is read as "7". A
  // number beyond 64 bits sets ec and gives nothing.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// Gives the cipher's message a code callers can branch on. The match is on the exact text, so a
// reworded message falls through to open_failed.
Error cipher_error(const std::string& text) {
  if (text == "bad key length") return Error{"bad_key_length", text};
  if (text == "short ciphertext") return Error{"short_ciphertext", text};
  if (text == "encryption failed") return Error{"encryption_failed", text};
  return Error{"open_failed", text};
}

}  // namespace

std::string record_associated_data(std::string_view label, std::string_view id, std::int64_t n) {
  return fmt::format("{}\n{}\n{}", label, id, n);
}

Result<Bytes> seal_record(std::string_view kind, std::span<const std::uint8_t> key, std::uint64_t generation,
                          std::string_view associated_data, const Json& record) {
  const std::string text = dump_compact(record);
  auto sealed = remote_kit::seal_with_key(key, as_bytes(text), as_bytes(associated_data));
  if (!sealed) return std::unexpected(cipher_error(sealed.error()));
  const std::string prefix = fmt::format("{}.{}.", kind, generation);
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Json> open_sealed_record(std::string_view kind, const RecordKeyLookup& key_for_generation,
                                std::string_view associated_data, std::span<const std::uint8_t> sealed) {
  const std::string_view bytes = as_text(sealed);
  const std::size_t prefix = kind.size() + 1;
  // The size test comes first, which keeps bytes[kind.size()] in range.
  if (bytes.size() < prefix + 2 || !bytes.starts_with(kind) || bytes[kind.size()] != '.') return not_a_record();
  const std::size_t dot = bytes.find('.', prefix);
  if (dot == std::string_view::npos) return not_a_record();
  // With "vqpg1.12." the prefix is 6 and the dot is at 8, so the two characters between are the
  // generation, 12.
  const auto generation = parse_generation(bytes.substr(prefix, dot - prefix));
  if (!generation) return not_a_record();

  const std::optional<Bytes> key = key_for_generation(*generation);
  if (!key) return fail("no_key", fmt::format("no key for generation {}", *generation));

  // The body is binary and may hold dots of its own; the search stopped at the first one after the
  // prefix, so they don't matter.
  const auto body = sealed.subspan(dot + 1);
  auto plain = remote_kit::open_with_key(*key, body, as_bytes(associated_data));
  if (!plain) return std::unexpected(cipher_error(plain.error()));
  const std::string_view text = *plain;
  auto value = parse_lenient(text);
  if (!value) return fail("bad_json", "the sealed record is not valid JSON");
  return std::move(*value);
}

}  // namespace ax
