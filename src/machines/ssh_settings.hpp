// What ssh will use for a target, as `ssh -G <target>` prints it (one
// "key value" line per setting, without connecting): the reading the
// machine test's settings step and its later steps work from.
//
// Thread safety: free functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

struct SshEffectiveSettings {
  std::string hostname;  // "" when missing
  std::string user;      // "" when missing
  std::uint16_t port = 22;  // 22 when missing, not a decimal number, 0 or past 16 bits
  std::vector<std::string> identity_files;  // every identityfile line, in order
  bool identities_only = false;             // "yes" in any case
  std::optional<std::string> proxy_jump;    // none when missing or "none" in any case
  std::optional<std::string> proxy_command; // as proxy_jump
  std::vector<std::string> user_known_hosts_files;  // the line split at white space, not expanded
  std::optional<std::string> host_key_alias;        // none when missing, empty or "none"
};

// Lines trimmed, empty ones skipped; each line splits at its first blank
// into a lower-cased key and a trimmed value (a line without a blank gives
// nothing). Values stay as ssh printed them. Where a single-valued key
// stands more than once, the first line counts (ssh's own rule for its
// configuration).
SshEffectiveSettings read_ssh_config_dump(std::string_view output);

// expand_home_path (common/env.hpp) on each path.
std::vector<std::string> expand_tilde_all(const std::vector<std::string>& paths);

}  // namespace ax
