/*
 * Reads known_hosts lines one key at a time. The caller's cursor moves past each line read, used
 * or skipped, so repeated calls with the same cursor walk the lines once; lines that hold no
 * usable key are passed over silently.
 */
#include "machine_test/known_hosts.hpp"

#include <re2/re2.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/text.hpp"
#include "machine_test/probe_readers.hpp"

namespace ax {

std::optional<KnownHostsKey> next_known_hosts_key(std::span<const std::string> lines, std::size_t& cursor) {
  static const RE2 key_text("^[A-Za-z0-9+/=]+$");
  while (cursor < lines.size()) {
    std::string_view line = trim_unicode(lines[cursor++]);
    auto columns = split_unicode_white_space(line);
    if (columns.size() < 3 || columns[0].starts_with('#')) continue;
    const bool marked = columns[0].starts_with('@');
    const std::size_t type_at = marked ? 2 : 1;
    // A marker such as @revoked shifts the columns by one, so a marked line needs four: with
    // three, type_at is 2 and there is no key column.
    if (columns.size() <= type_at + 1) continue;
    std::string_view key = columns[type_at + 1];
    if (!RE2::FullMatch(key, key_text)) continue;
    auto bytes = base64_decode_strict(key);
    if (!bytes) continue;
    // The hash covers the decoded key, not its base64 text. OpenSSH shows it without padding: 32
    // bytes encode to 44 characters, 43 once the "=" is gone.
    std::string digest = base64_encode(sha256_bytes(as_text(*bytes)));
    while (digest.ends_with('=')) digest.pop_back();
    KnownHostsKey out;
    if (marked) out.marker = std::string(columns[0]);
    out.hosts = std::string(columns[marked ? 1 : 0]);
    out.key_type = std::string(columns[type_at]);
    out.key = std::string(key);
    out.fingerprint = "SHA256:" + digest;
    out.line = std::string(line);
    return out;
  }
  return std::nullopt;
}

std::optional<HostKeyFingerprint> next_host_key_fingerprint(std::span<const std::string> lines, std::size_t& cursor) {
  auto key = next_known_hosts_key(lines, cursor);
  if (!key) return std::nullopt;
  return HostKeyFingerprint{key_type_label(key->key_type), key->fingerprint};
}

std::vector<KnownHostsKey> parse_known_hosts_keys(std::span<const std::string> lines) {
  std::vector<KnownHostsKey> out;
  std::size_t cursor = 0;
  while (auto key = next_known_hosts_key(lines, cursor)) out.push_back(std::move(*key));
  return out;
}

}  // namespace ax
