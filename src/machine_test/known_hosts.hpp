// The one reader of OpenSSH known_hosts lines: host patterns, key type and
// base64 key, with an optional leading marker (@cert-authority,
// @revoked). It gives each key's SHA-256 fingerprint the way OpenSSH
// prints it ("SHA256:" and the unpadded base64 digest), so the person can
// compare it with what the machine says of itself.
//
// Lines that give no key (comments, blank lines, fewer than three columns,
// a key outside the base64 alphabet or one that does not decode) are
// passed over; later lines are still read.
//
// Thread safety: free functions; the pattern is compiled once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ax {

struct HostKeyFingerprint {
  std::string label;        // ED25519, ECDSA, RSA, DSA, ...
  std::string fingerprint;  // "SHA256:" + 43 characters for a 32-byte digest
};

struct KnownHostsKey {
  std::string marker;    // "@revoked", "@cert-authority" or ""
  std::string hosts;     // the host patterns column
  std::string key_type;  // as written ("ssh-ed25519", ...)
  std::string key;       // the base64 key text
  std::string fingerprint;
  std::string line;  // the line, trimmed
};

// The next line from `cursor` on that gives a key; the cursor moves past
// every line looked at. None when the lines are used up.
std::optional<KnownHostsKey> next_known_hosts_key(std::span<const std::string> lines, std::size_t& cursor);
std::optional<HostKeyFingerprint> next_host_key_fingerprint(std::span<const std::string> lines, std::size_t& cursor);

// Every key of the lines, in order.
std::vector<KnownHostsKey> parse_known_hosts_keys(std::span<const std::string> lines);

}  // namespace ax
